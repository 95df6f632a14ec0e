// The loaded event goes out once per process, however often info() is asked.
// Its own executable: the once-flag is process-wide.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "effect/kadrix2_plugin.h"
#include "src/usage_events.h"

namespace {

// Asks a plugin for its info twice inside a fresh temporary data folder, then counts the queued
// event files that contain the quoted event name and expects one. The environment is set before
// the crash service starts, and the service is shut down before the folder is deleted.
int queued_events_named(const std::string& dir, const std::string& name) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries along with hidden files.
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name;
        std::ifstream f(path);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A file counts once however often the name occurs in it. The quotes keep a longer name
        // that merely contains this one from matching.
        if (text.find("\"" + name + "\"") != std::string::npos) ++n;
    }
    closedir(d);
    return n;
}

TEST(LoadedEvent, SentOnceWithThePluginFolder) {
    // mkdtemp writes the final name into this array, so it has to be writable memory and not a
    // string literal.
    char tmpl[] = "/tmp/kx2_effect_loaded_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("XDG_DATA_HOME", tmpl, 1);
    setenv("KX2_ANALYTICS_HOST", "http://127.0.0.1:9", 1);   // never leaves the machine
    hostweave::crash::InitParams ip;
    ip.plugin_name = "Kadrix 2";
    ip.plugin_version = "1.0.0";
    ip.host_name = "test";
    ASSERT_TRUE(hostweave::crash::init(ip));

    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    const hostweave::PluginInfo a = p.info();
    const hostweave::PluginInfo b = p.info();
    EXPECT_EQ(a.identifier, b.identifier);

    const std::string queue = hostweave::crash::detail::queue_dir();
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queued_events_named(queue, "kadrix2_loaded"), 1);
    // Gives a running upload time to finish before its files are removed below.
    hostweave::crash::detail::wait_upload_idle(2000);
    hostweave::crash::shutdown();
    const std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
