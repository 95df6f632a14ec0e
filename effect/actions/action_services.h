// The plug-in's own services behind the file actions (head model, plug-in
// folder, parameter values, dialogs), gathered in one place so the effect's
// button handlers stay one call each.
#pragma once

#include <functional>
#include <string>

#include "effect/actions/alembic_export.h"
#include "effect/actions/export_track.h"
#include "effect/actions/painted_zone.h"
#include "effect/actions/track_cleanup.h"

class Kadrix2Plugin;

namespace kx2 {

// A file dialog: the chosen path, or "" when the user cancelled or no
// dialog could be shown.
using SaveDialog = std::function<std::string()>;

// Loads the head model on first need and tells whether it can be used.
bool head_model_ready();

ExportTrackServices export_track_services(const Kadrix2Plugin& plugin, SaveDialog dialog);
ExportAbcServices export_abc_services(SaveDialog dialog);
PaintedZoneServices painted_zone_services();
TrackCleanupServices track_cleanup_services(const Kadrix2Plugin& plugin);

}  // namespace kx2
