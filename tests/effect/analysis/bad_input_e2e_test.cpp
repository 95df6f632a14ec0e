// Bad input through the real bundle in kx2-ofxhost: damaged and odd frames,
// broken model files and a data folder that cannot be written. One Analyze
// of the short head clip is saved as a project state; every row opens that
// project, presses Analyze on its bad input and dumps the parameters. No row
// may crash the host, each tells the user what happened, and a run that did
// not complete leaves the earlier solve exactly as it was. The table of
// outcomes is printed for the record.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <tinyexr.h>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;
const char kComplete[] = "Analyze complete";

std::vector<std::string> analyze_args(const std::string& clip, const std::string& state) {
    std::vector<std::string> a = {"params", kBundle, "--in", clip, "--load-state", state, "--set", "corr_source=0",
                                  "--set", "camera_model=1", "--set", "detector_backend=2", "--set", "footage_color=0",
                                  "--set", "a1_use_sapiens_lm=0", "--set", "sam2_masking=0", "--set", "solver=0",
                                  "--set", "show_live_preview=0", "--press", "analyze", "--show-keys"};
    return a;
}

// The parameter dump of a run: its "instance" line and everything after.
std::string dump_of(const std::string& out) {
    const size_t p = out.find("instance ");
    return p == std::string::npos ? std::string() : out.substr(p);
}

// Names of the parameters whose dump lines (value and keys) differ.
std::string changed_params(const std::string& a, const std::string& b) {
    auto blocks = [](const std::string& d) {
        std::vector<std::pair<std::string, std::string>> out;
        size_t p = d.find("\n  param ");
        while (p != std::string::npos) {
            const size_t next = d.find("\n  param ", p + 1);
            const std::string block = d.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1);
            const size_t name_end = block.find(' ', 8);
            out.emplace_back(block.substr(8, name_end - 8), block);
            p = next;
        }
        return out;
    };
    const auto x = blocks(a), y = blocks(b);
    if (x.size() != y.size()) return "(parameter count " + std::to_string(x.size()) + " -> " + std::to_string(y.size()) + ")";
    std::string names;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) names += (names.empty() ? "" : " ") + x[i].first;
    return names;
}

// What the user was told: the plug-in's messages, else the host's error.
std::string user_message(const std::string& out) {
    std::string said;
    for (const char* tag : {"message ", "kx2-ofxhost: error: "}) {
        for (size_t p = out.find(tag); p != std::string::npos; p = out.find(tag, p + 1)) {
            if (p != 0 && out[p - 1] != '\n') continue;
            const size_t e = out.find('\n', p);
            said += (said.empty() ? "" : " | ") + out.substr(p, e - p);
        }
        if (!said.empty()) break;
    }
    return said;
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

void cut_file(const std::string& path, double keep) {
    std::string bytes = read_file(path);
    bytes.resize(static_cast<size_t>(bytes.size() * keep));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Flips every byte of a stretch in the file's second half.
void damage_file(const std::string& path) {
    std::string bytes = read_file(path);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i) bytes[i] = ~bytes[i];
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The first `count` frames of a folder copied into a new one.
std::string frames_of(const std::string& from, const std::string& to, int count, const char* ext) {
    mkdir(to.c_str(), 0755);
    for (int f = 0; f < count; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%04d.%s", f, ext);
        copy_file(from + name, to + name);
    }
    return to;
}

std::string make_clip(const std::string& dir, const char* size, int count) {
    const HostRun r = run_host({"make-clip", dir, "--count", std::to_string(count), "--size", size}, std::string());
    EXPECT_EQ(r.rc, 0) << r.out;
    return dir;
}

// Grey float EXR frames of any size (the host's clip maker stops at 8192).
std::string exr_frames(const std::string& dir, int w, int h, int count) {
    mkdir(dir.c_str(), 0755);
    const std::vector<float> rgba(static_cast<size_t>(w) * h * 4, 0.5f);
    for (int f = 0; f < count; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%04d.exr", f);
        const char* err = nullptr;
        if (SaveEXR(rgba.data(), w, h, 4, 0, (dir + name).c_str(), &err) != TINYEXR_SUCCESS) {
            ADD_FAILURE() << dir + name << ": " << (err ? err : "?");
            FreeEXRErrorMessage(err);
        }
    }
    return dir;
}

// Float EXR frames of the head clip with one block of pixels set to v.
std::string exr_with(const std::string& from, const std::string& to, float v) {
    mkdir(to.c_str(), 0755);
    for (int f = 0; f < 3; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%04d.exr", f);
        float* rgba = nullptr;
        int w = 0, h = 0;
        const char* err = nullptr;
        if (LoadEXR(&rgba, &w, &h, (from + name).c_str(), &err) != TINYEXR_SUCCESS) {
            ADD_FAILURE() << from + name << ": " << (err ? err : "?");
            FreeEXRErrorMessage(err);
            return to;
        }
        for (int y = h / 3; y < h / 3 + 40 && y < h; ++y)
            for (int x = w / 3; x < w / 3 + 40 && x < w; ++x)
                for (int c = 0; c < 3; ++c) rgba[(static_cast<size_t>(y) * w + x) * 4 + c] = v;
        if (SaveEXR(rgba, w, h, 4, 0, (to + name).c_str(), &err) != TINYEXR_SUCCESS) {
            ADD_FAILURE() << to + name << ": " << (err ? err : "?");
            FreeEXRErrorMessage(err);
        }
        free(rgba);
    }
    return to;
}

// The data-folder rows mount a small tmpfs. The mounts go into a mount
// namespace of this thread's own (the host runs it starts inherit it), so a
// run killed part-way leaves no mount behind under the build folder. Without
// the right to do so the mount is tried as it is and the row says why not.
void mounts_of_our_own() {
    static const bool once = [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)once;
}

class BadInputE2E : public ::testing::Test {
protected:
    // The earlier solve: one Analyze of the short head clip, saved as the
    // project every row opens.
    static void SetUpTestSuite() {
        root_ = temp_dir("bad_input");
        models_ = root_ + "/models";
        mkdir(models_.c_str(), 0755);
        const std::string failed = e2etest::link_clip_models(kFixtures, models_, false);
        ASSERT_TRUE(failed.empty()) << failed;
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);
        clip_ = frames_of(kFixtures + "/synthetic_clip/short", root_ + "/clip", 3, "png");
        // An empty project state: the parameters as created.
        const std::string blank = root_ + "/blank.state";
        HostRun r = run_host({"params", kBundle, "--in", clip_, "--save-state", blank}, root_ + "/home0");
        ASSERT_EQ(r.rc, 0) << r.out;
        state_ = root_ + "/solved.state";
        std::vector<std::string> args = analyze_args(clip_, blank);
        args.push_back("--save-state");
        args.push_back(state_);
        r = run_host(args, root_ + "/home0");
        ASSERT_EQ(r.rc, 0) << r.out;
        ASSERT_NE(r.out.find(kComplete), std::string::npos) << r.out.substr(0, 3000);
        solved_ = dump_of(r.out);
    }
    static std::string root_, models_, clip_, state_, solved_;
};
std::string BadInputE2E::root_, BadInputE2E::models_, BadInputE2E::clip_, BadInputE2E::state_,
    BadInputE2E::solved_;

TEST_F(BadInputE2E, EveryRunTellsTheUserAndKeepsTheEarlierSolve) {
    const std::string fx = kFixtures + "/synthetic_clip";
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* what;
        // Prepares the row's input; returns the clip folder.
        std::function<std::string(const std::string& dir)> clip;
        // Optional: a models folder of its own (given the folder to fill).
        std::function<void(const std::string& models)> models;
        // Optional: the data folder (under the host's home) mounted for the run.
        const char* data_mount;
    };
    auto png = [&](const std::string& dir) { return frames_of(clip_, dir, 3, "png"); };
    auto exr = [&](const std::string& dir) { return frames_of(fx + "/exr4/exr", dir, 3, "exr"); };
    auto replace = [](const char* name, std::function<void(const std::string&)> spoil) {
        return [name, spoil](const std::string& models) {
            const std::string p = models + "/" + name;
            const std::string target = read_file(p);  // through the link
            unlink(p.c_str());
            std::ofstream(p, std::ios::binary) << target;
            spoil(p);
        };
    };
    const Row rows[] = {
        {"truncated PNG frame", [&](const std::string& d) { png(d); cut_file(d + "/frame_0001.png", 0.5); return d; },
         nullptr, nullptr},
        {"corrupt PNG frame", [&](const std::string& d) { png(d); damage_file(d + "/frame_0001.png"); return d; },
         nullptr, nullptr},
        {"truncated EXR frame", [&](const std::string& d) { exr(d); cut_file(d + "/frame_0001.exr", 0.5); return d; },
         nullptr, nullptr},
        {"corrupt EXR frame", [&](const std::string& d) { exr(d); damage_file(d + "/frame_0002.exr"); return d; },
         nullptr, nullptr},
        {"frames of mixed sizes",
         [&](const std::string& d) {
             png(d);
             make_clip(d + "_small", "320x180", 1);
             copy_file(d + "_small/frame_0000.png", d + "/frame_0002.png");
             return d;
         },
         nullptr, nullptr},
        {"empty clip", [&](const std::string& d) { mkdir(d.c_str(), 0755); return d; }, nullptr, nullptr},
        {"1x1 frames", [&](const std::string& d) { return make_clip(d, "1x1", 3); }, nullptr, nullptr},
        {"16384x16 frames", [&](const std::string& d) { return exr_frames(d, 16384, 16, 2); }, nullptr, nullptr},
        {"NaN pixels in float EXR", [&](const std::string& d) { return exr_with(fx + "/exr4/exr", d, nan); }, nullptr,
         nullptr},
        {"Inf pixels in float EXR", [&](const std::string& d) { return exr_with(fx + "/exr4/exr", d, inf); }, nullptr,
         nullptr},
        {"missing model file", png,
         [](const std::string& m) { unlink((m + "/a1_sapiens2_segaug_full_518_ts.onnx").c_str()); }, nullptr},
        {"corrupt head-model archive", png, replace("vez_head.npz", damage_file), nullptr},
        {"truncated head-model archive", png,
         replace("vez_head.npz", [](const std::string& p) { cut_file(p, 0.5); }), nullptr},
        {"truncated network", png,
         replace("a1_sapiens2_segaug_full_518_ts.onnx", [](const std::string& p) { cut_file(p, 0.5); }), nullptr},
        {"read-only data folder", png, nullptr, "ro"},
        {"full data folder", png, nullptr, "full"},
    };
    std::string table = "\n| input | exit | message the user sees | stored parameters after the run |\n|---|---|---|---|\n";
    int n = 0;
    for (const Row& row : rows) {
        const std::string dir = root_ + "/row" + std::to_string(++n);
        const std::string clip = row.clip(dir + "_clip");
        std::string models = models_;
        if (row.models) {
            models = dir + "_models";
            mkdir(models.c_str(), 0755);
            ASSERT_TRUE(e2etest::link_clip_models(kFixtures, models, false).empty());
            row.models(models);
        }
        setenv("KX2_ONNX_MODELS", models.c_str(), 1);
        const std::string home = dir + "_home";
        const std::string data = home + "/.local/share";
        bool mounted = false;
        if (row.data_mount) {
            mounts_of_our_own();
            std::string cmd = "mkdir -p '" + data + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            const bool ro = std::string(row.data_mount) == "ro";
            mounted = mount("tmpfs", data.c_str(), "tmpfs", ro ? MS_RDONLY : 0, "size=64k") == 0;
            if (!mounted) {
                table += std::string("| ") + row.what + " | - | (not run: mounting a tmpfs needs root) | - |\n";
                continue;
            }
            if (!ro) {  // fill it
                std::ofstream fill(data + "/fill", std::ios::binary);
                const std::string block(4096, 'x');
                while (fill << block && fill.flush()) {
                }
            }
        }
        const HostRun r = run_host(analyze_args(clip, state_), home);
        if (mounted) umount(data.c_str());
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);

        const bool completed = r.out.find(kComplete) != std::string::npos;
        const std::string said = user_message(r.out);
        const std::string dump = dump_of(r.out);
        std::string stored;
        if (dump.empty()) {
            stored = "project not opened (the host refused the input)";
        } else {
            const std::string changed = changed_params(solved_, dump);
            stored = changed.empty() ? "unchanged" : "changed: " + changed;
        }
        table += std::string("| ") + row.what + " | " + std::to_string(r.rc) + " | " + said + " | " + stored +
                 (completed ? " (run completed)" : "") + " |\n";

        // Never a crash: 0 success, 1 input the host refused, 2 an action the plug-in refused.
        EXPECT_TRUE(r.rc == 0 || r.rc == 1 || r.rc == 2) << row.what << " rc " << r.rc << "\n" << r.out.substr(0, 4000);
        EXPECT_FALSE(said.empty()) << row.what << ": nothing told the user\n" << r.out.substr(0, 4000);
        if (!dump.empty() && !completed)
            EXPECT_EQ(changed_params(solved_, dump), "") << row.what << ": a run that did not complete changed the solve";
    }
    std::printf("%s\n", table.c_str());
}

}  // namespace
