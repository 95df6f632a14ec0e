/*
 * Builds the export, clean-up and painted-zone services and checks what they carry: values and a
 * pointer taken from one plugin instance, the plug-in folder, and callbacks that are set.
 */
#include <gtest/gtest.h>

#include "effect/actions/action_services.h"
#include "effect/kadrix2_plugin.h"
#include "src/file_lookup.h"

TEST(ActionServices, ReadThePluginsCurrentValues) {
    Kadrix2Plugin plugin;
    plugin.current_params["pos_sensitivity"] = 40.0;
    const kx2::ExportTrackServices s = kx2::export_track_services(plugin, [] { return std::string("/x.kxtrack"); });
    EXPECT_EQ(s.pos_sensitivity, 40.0);
    EXPECT_EQ(s.pose_rebuild, 1.0);  // "New Way" when the host gave no value
    EXPECT_EQ(s.save_path(), "/x.kxtrack");
    EXPECT_TRUE(static_cast<bool>(s.model_ready));

    const kx2::TrackCleanupServices c = kx2::track_cleanup_services(plugin);
    // Addresses are compared, not contents: the clean-up services point at the plugin's own map,
    // so the plugin has to outlive them.
    EXPECT_EQ(c.current_params, &plugin.current_params);

    const kx2::PaintedZoneServices z = kx2::painted_zone_services();
    EXPECT_EQ(z.plugin_dir, kx2_plugin_dir());
    EXPECT_TRUE(static_cast<bool>(z.triangles));
}
