// The plug-in's own services behind the file actions (head model, plug-in
// folder, parameter values, dialogs, the render driver's pose override, the
// Zerirora hook), gathered in one place so the effect's button handlers stay
// one call each.
#pragma once

#include <functional>
#include <string>

#include "effect/actions/alembic_export.h"
#include "effect/actions/export_track.h"
#include "effect/actions/face_nulls.h"
#include "effect/actions/load_track.h"
#include "effect/actions/painted_zone.h"
#include "effect/actions/precomp_actions.h"
#include "effect/actions/resmooth.h"
#include "effect/actions/track_cleanup.h"

class Kadrix2Plugin;

namespace kx2 {

// A file dialog: the chosen path, or "" when the user cancelled or no
// dialog could be shown.
using SaveDialog = std::function<std::string()>;

// The dialogs of the file actions. When no dialog can be shown here the
// action's name is logged with the reason and the answer is "".
SaveDialog export_track_dialog();
SaveDialog export_abc_dialog();
SaveDialog load_track_dialog();

// Loads the head model on first need and tells whether it can be used.
bool head_model_ready();

// The names the host knows the effect by, as the adapter registers them.
EffectHostNames effect_host_names(Kadrix2Plugin& plugin);

ExportTrackServices export_track_services(Kadrix2Plugin& plugin, SaveDialog dialog);
ExportAbcServices export_abc_services(SaveDialog dialog);
PaintedZoneServices painted_zone_services();
TrackCleanupServices track_cleanup_services(Kadrix2Plugin& plugin);
LoadTrackServices load_track_services(Kadrix2Plugin& plugin);
ResmoothServices resmooth_services(Kadrix2Plugin& plugin);

}  // namespace kx2
