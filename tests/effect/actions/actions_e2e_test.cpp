// Every action button of the OpenFX bundle pressed through kx2-ofxhost:
// each does its job or says in the log why it cannot here. The track round
// trip starts from solve records stored the way Analyze leaves them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effect/actions/alembic_export.h"
#include "effect/actions/file_dialogs.h"
#include "effect/actions/track_file.h"
#include "effect/records/analysis_records.h"
#include "effect/records/vez_records.h"
#include "effect/render/render_pose.h"
#include "model_fixture.h"
#include "ogawa_reader.h"
#include "test_files.h"

using namespace kx2test;

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes at a time into 24 bits and writes them as four characters of six bits. Bytes
// missing from the last group count as zero and their characters become '='. A single byte 0xFF
// gives v = 0xFF0000, hence the indices 63 and 48 and the text "/w==".
std::string b64(const std::vector<uint8_t>& b) {
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (b[i] << 16) | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < b.size() ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kB64[v & 63] : '=';
    }
    return out;
}

// The inverse of b64: each character adds six bits to acc, and a byte leaves as soon as eight are
// waiting. For "/w==" acc reaches 63 * 64 + 48 = 4080 with 12 bits, so 4080 >> 4 = 255 comes out;
// the four bits left over are padding and are dropped. Characters outside the alphabet are
// skipped, so a damaged text gives other bytes rather than an error.
std::vector<uint8_t> unb64(const std::string& s) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const char* p = std::strchr(kB64, c);
        // strchr also finds the terminating zero of kB64, so a zero character has to be refused by
        // itself; it would otherwise count as index 64.
        if (c == '=' || p == nullptr || c == 0) continue;
        // Bits already written out stay in acc and run off its top as it shifts. That is well
        // defined for an unsigned type, and the cast to uint8_t below keeps just the eight bits
        // wanted.
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// A fresh HOME per run; the effect's log lands under it.
struct HostRun {
    std::string home;
    std::string out;
    // Stays -1 unless the child ended by a normal exit, so a crashed host cannot pass for one that
    // returned 0.
    int rc = -1;
    // Reads the file anew at each call, from the HOME of this run alone. Messages of earlier runs
    // therefore cannot satisfy a check on this one.
    std::string log() const {
        const auto b = read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
        return std::string(b.begin(), b.end());
    }
};

std::string fresh_dir(const std::string& tag) {
    // One counter serves all tags, so no two calls within a process get the same name: "home1" may
    // be followed by "clip2".
    static int count = 0;
    const std::string d = scratch(tag + std::to_string(++count));
    ::mkdir(d.c_str(), 0755);
    return d;
}

// kx2-ofxhost with an argument vector; zenity and the opener are our
// stand-ins, the head model the synthetic one.
HostRun host(std::vector<std::string> args, const std::string& zenity_answer = "",
             const std::string& models = std::getenv("KX2_FIXTURE_DIR")) {
    HostRun r;
    r.home = fresh_dir("home");
    // The child inherits this process's environment, so the variables are set here before it
    // starts. PATH is put back afterwards, or each run would prepend the test folders once more.
    // HOME, DISPLAY and KX2_ONNX_MODELS keep their values until something sets them again; the
    // test that starts the host without this helper still gets the model folder that way.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string data = KX2_ACTIONS_TEST_DATA;
    ::setenv("PATH", (data + ":" + data + "/bin:" + old_path).c_str(), 1);
    ::setenv("HOME", r.home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("KX2_ONNX_MODELS", models.c_str(), 1);
    ::setenv("FAKE_ZENITY_OUT", zenity_answer.c_str(), 1);
    // args was taken by value, so putting the program's path in front leaves the caller's list as
    // it was.
    args.insert(args.begin(), KX2_OFXHOST);
    const auto c = kadrix::file_dialog_detail::run_child(args);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("FAKE_ZENITY_OUT");
    r.out = c.output;
    r.rc = c.exited ? c.status : -1;
    return r;
}

std::string make_clip(int n) {
    const std::string dir = fresh_dir("clip");
    const HostRun r = host({"make-clip", dir, "--count", std::to_string(n), "--size", "64x48"});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one. After a failure the folder is still returned and the
    // caller goes on with it.
    EXPECT_EQ(r.rc, 0);
    return dir;
}

// --show-keys dump: param id -> frame -> text (quotes removed).
std::map<std::string, std::map<int, std::string>> keys_of(const std::string& dump) {
    // Follows the dump line by line: a "  param " line names the parameter, and the "    @" lines
    // after it belong to that name until the next one. Key lines before the first name are
    // ignored, and if a frame appears twice the later text wins.
    std::map<std::string, std::map<int, std::string>> out;
    std::istringstream in(dump);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("  param ", 0) == 0) {
            current = line.substr(8, line.find(' ', 8) - 8);
        } else if (line.rfind("    @", 0) == 0 && !current.empty()) {
            // For a line such as `    @12 = "abc"` the separator is found at position 7, so the
            // frame is the two characters from position 5 and the value starts at position 10,
            // still in its quotes.
            const size_t eq = line.find(" = ");
            std::string v = line.substr(eq + 3);
            if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
            out[current][std::stoi(line.substr(5, eq - 5))] = v;
        }
    }
    return out;
}

// Stored solve records of n frames (the second one left unsolved when asked).
std::vector<std::string> solve_args(int n, bool gap = false) {
    // Builds the arguments that stand in for a finished Analyze: identity and camera are keyed
    // once, at frame 0, and the pose at each frame. Five frames make seven --set pairs. Callers
    // append their presses behind these, so that the records are there when the button acts.
    std::vector<std::string> a;
    a.push_back("--set");
    a.push_back("vez_identity@0=" + b64(kx2::encode_identity_record(test_identity())));
    a.push_back("--set");
    a.push_back("vez_track_k@0=" +
                b64(kx2::encode_track_camera_record(kx2::TrackCameraKind::Perspective, test_camera())));
    for (int k = 0; k < n; ++k) {
        if (gap && k == 1) continue;
        a.push_back("--set");
        a.push_back("vez_data@" + std::to_string(k) + "=" + b64(kx2::encode_vez_record(solved_pose(k))));
    }
    return a;
}

// Puts a test's own arguments between the clip and --show-keys, keeping their order, since several
// tests depend on a value being set before or after a press. The dump asked for at the end is what
// keys_of reads.
std::vector<std::string> params_run(const std::string& clip, std::vector<std::string> more) {
    std::vector<std::string> a = {"params", KX2_KADRIX_BUNDLE, "--in", clip};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back("--show-keys");
    return a;
}

bool has(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// The line kx2-ofxhost prints for a message the effect posted.
std::string shown(const std::string& text, bool error = false) {
    return std::string("message ") + (error ? "OfxMessageError" : "OfxMessageMessage") + ": " + text;
}

}  // namespace

TEST(ActionsE2E, ExportTrackThenLoadTrackGivesBackTheRecords) {
    ASSERT_TRUE(load_model_once());
    const int n = 5;
    const std::string clip = make_clip(n);
    // The name has no extension, yet the file is expected at shot.kxtrack: the export adds it. The
    // "\\n" put behind the dialog answer is a backslash and an n, not a line end, and must not end
    // up in the file name.
    const std::string track = fresh_dir("tracks") + "/shot";
    std::vector<std::string> a = solve_args(n);
    a.push_back("--press");
    a.push_back("export_track");
    const HostRun ex = host(params_run(clip, a), track + "\\n");
    ASSERT_EQ(ex.rc, 0) << ex.out;
    EXPECT_TRUE(has(ex.log(), "Export Track: 5/5 frames 64x48 -> " + track + ".kxtrack")) << ex.log();
    EXPECT_TRUE(has(ex.out, shown("Export Track: 5/5 frames 64x48 -> " + track + ".kxtrack\n"))) << ex.out;
    ASSERT_TRUE(exists(track + ".kxtrack"));

    // A fresh instance (nothing keyed) loads the file back.
    const HostRun ld = host(params_run(clip, {"--press", "load_track"}), track + ".kxtrack\\n");
    ASSERT_EQ(ld.rc, 0) << ld.out;
    EXPECT_TRUE(has(ld.log(), "Load Track: 5/5 frames loaded from '" + track + ".kxtrack'")) << ld.log();
    EXPECT_TRUE(has(ld.out, shown("Load Track: 5/5 frames loaded from '" + track + ".kxtrack'"))) << ld.out;
    auto before = keys_of(ex.out), after = keys_of(ld.out);
    for (const char* id : {"vez_data", "vez_identity", "vez_track_k"}) {
        // Two empty maps would compare equal, so the exporting run must first be shown to hold the
        // records. operator[] adds an empty entry for a missing name, which is why both maps are
        // not const.
        ASSERT_FALSE(before[id].empty()) << id;
        EXPECT_EQ(after[id], before[id]) << id;  // byte-identical records, same frames
    }
    for (const char* id : {"pitch", "yaw", "roll", "scale", "head_pos", "left_eye_pos", "kx2_raw_pose"})
        EXPECT_EQ(after[id].size(), static_cast<size_t>(n)) << id;
    EXPECT_EQ(after["vez_data"].size(), static_cast<size_t>(n));

    // A track with an unsolved frame loaded over an earlier solve: the
    // earlier keys at that frame go, so no frame mixes two solves.
    const std::string gappy = fresh_dir("tracks") + "/gap.kxtrack";
    // Makes the gap by editing the exported file: it is read back, its second frame is marked
    // invalid, and it is saved under another name. The other four frames keep what the export
    // wrote.
    kx2::TrackSidecar sc;
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, track + ".kxtrack"));
    sc.frames[1].valid = false;
    ASSERT_TRUE(kx2::SaveTrackSidecar(sc, gappy));
    std::vector<std::string> over = solve_args(n);
    over.push_back("--set");
    // This key has no counterpart in the file's frame 1, so it disappears only if the load clears
    // what was keyed there. The records from solve_args put an old vez_data key at the same frame.
    over.push_back("pitch@1=9");
    over.push_back("--press");
    over.push_back("load_track");
    const HostRun gl = host(params_run(clip, over), gappy + "\\n");
    ASSERT_EQ(gl.rc, 0) << gl.out;
    // The 5 counts the frames of the file, the unsolved one included; the 4 counts those that were
    // loaded.
    EXPECT_TRUE(has(gl.log(), "Load Track: 4/5 frames loaded")) << gl.log();
    EXPECT_TRUE(has(gl.out, shown("Load Track: 4/5 frames loaded"))) << gl.out;
    auto gk = keys_of(gl.out);
    EXPECT_EQ(gk["vez_data"].count(1), 0u);
    EXPECT_EQ(gk["pitch"].count(1), 0u);
    EXPECT_EQ(gk["vez_data"].size(), 4u);
}

TEST(ActionsE2E, ResmoothingALoadedTrackFollowsTheStrength) {
    ASSERT_TRUE(load_model_once());
    const int n = 12;
    const std::string clip = make_clip(n);
    const std::string track = fresh_dir("tracks") + "/jitter.kxtrack";
    // A track whose x position jitters frame to frame.
    std::vector<std::string> a = {"--set", "vez_identity@0=" + b64(kx2::encode_identity_record(test_identity())),
                                  "--set", "vez_track_k@0=" + b64(kx2::encode_track_camera_record(
                                                                  kx2::TrackCameraKind::Perspective, test_camera()))};
    for (int k = 0; k < n; ++k) {
        kx2::VezRecord r = solved_pose(k);
        // A steady drift of 0.002 per frame with an offset that changes sign each frame: +0.004 on
        // even frames, -0.004 on odd ones. The first values are 0.004, -0.002 and 0.008.
        r.t[0] = 0.002 * k + (k % 2 ? -0.004 : 0.004);
        a.push_back("--set");
        a.push_back("vez_data@" + std::to_string(k) + "=" + b64(kx2::encode_vez_record(r)));
    }
    a.push_back("--press");
    a.push_back("export_track");
    ASSERT_EQ(host(params_run(clip, a), track + "\\n").rc, 0);

    std::vector<double> jitter;
    // Each strength starts from the exported file in a new host, so no run smooths the result of
    // the one before. The strength is set after the load, when there is a solve to smooth again.
    for (const char* strength : {"0", "1", "4"}) {
        const HostRun r = host(params_run(clip, {"--press", "load_track", "--set", std::string("smoothing=") + strength}),
                           track + "\\n");
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_TRUE(has(r.log(), "Kadrix 2: re-smoothed 12 frame(s) pose_lam=")) << r.log();
        // The re-smoothing is noted in the log but must not be posted as an ordinary message.
        EXPECT_FALSE(has(r.out, shown("Kadrix 2: re-smoothed 12 frame(s) pose_lam="))) << r.out;
        auto keys = keys_of(r.out);
        std::vector<double> x;
        for (int k = 0; k < n; ++k) {
            kx2::VezRecord rec;
            ASSERT_TRUE(kx2::decode_vez_record(unb64(keys["vez_data"][k]), rec)) << k;
            x.push_back(rec.t[0]);
        }
        double ss = 0;
        // The second difference cancels the steady drift and leaves the jitter. At an even frame
        // it is -0.004 - 2 * 0.004 - 0.004 = -0.016, apart from the drift, and at an odd one
        // +0.016. The first and last frames lack a neighbour, hence the division by n - 2.
        for (int k = 1; k + 1 < n; ++k) ss += std::pow(x[k - 1] - 2 * x[k] + x[k + 1], 2);
        jitter.push_back(std::sqrt(ss / (n - 2)));
    }
    // Strength 0 has to give back the jitter as written, whose root mean square is 0.016. The two
    // checks below ask only that more strength leaves less of it, not for a certain amount.
    EXPECT_NEAR(jitter[0], 0.016, 1e-4);
    EXPECT_LT(jitter[1], jitter[0]);
    EXPECT_LT(jitter[2], jitter[1]);
}

TEST(ActionsE2E, ExportAbcMatchesTheRenderedMesh) {
    ASSERT_TRUE(load_model_once());
    const int n = 3;
    const std::string clip = make_clip(n);
    const std::string abc = fresh_dir("abc") + "/head";
    std::vector<std::string> a = solve_args(n);
    a.push_back("--press");
    a.push_back("export_abc");
    const HostRun r = host(params_run(clip, a), abc + "\\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.log(), "Export ABC: 3/3 frames -> " + abc + ".abc")) << r.log();
    EXPECT_TRUE(has(r.out, shown("Export ABC: 3/3 frames -> " + abc + ".abc\n"))) << r.out;
    OgawaFile f;
    f.b = read_file(abc + ".abc");
    // The root group's position is a 64-bit number in bytes 8 to 15 of an Ogawa file, so the file
    // must be longer than that before it is read.
    ASSERT_GT(f.b.size(), 16u);
    const auto root = f.group(f.u64(8));
    // The path down to the points: the root group's child 2 is the top object, its first child
    // object is the mesh, child 0 of that holds the properties, and ".geom" among them holds the
    // positions "P".
    const auto objects = child_objects(f, root[2]);
    const auto top = compound(f, f.group(objects.at(0).group)[0]);
    const auto geom = compound(f, top.at(".geom").group);
    ASSERT_EQ(geom.at("P").next_sample, 3u);
    for (int k = 0; k < n; ++k) {
        // The mesh the render driver poses from the same record.
        const auto cam = kx2::vez_camera_verts(kx2::g_vez_model, solved_pose(k), test_identity(), false, nullptr,
                                               nullptr);
        // The vertices are copied coordinate by coordinate into x, y, z triples, whatever order
        // the matrix keeps them in, because the conversion below takes a flat array.
        std::vector<double> xyz(static_cast<size_t>(cam.rows()) * 3);
        for (Eigen::Index i = 0; i < cam.rows(); ++i)
            for (int c = 0; c < 3; ++c) xyz[static_cast<size_t>(i) * 3 + c] = cam(i, c);
        std::vector<float> want(xyz.size());
        kx2::abc_verts_from_camera_space(xyz.data(), static_cast<int>(xyz.size() / 3), want.data());
        const auto got = as<float>(sample_bytes(f, geom.at("P"), static_cast<uint32_t>(k)));
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        // Keeps the largest difference over all coordinates of the frame, so a single misplaced
        // vertex fails the check and cannot be averaged away.
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
        EXPECT_LT(worst, 1e-5) << k;
    }
}

TEST(ActionsE2E, EveryOtherButtonDoesItsJobOrSaysWhyNot) {
    ASSERT_TRUE(load_model_once());
    const std::string clip = make_clip(4);
    {
        // Clean-up at the playhead rebuilds the frame from its neighbours.
        std::vector<std::string> a = solve_args(4);
        // Frame 2 gets a pitch key of its own, and the playhead is put there before the press. The
        // clean-up has to remove that key as well as rebuild the record.
        for (const char* s : {"--set", "pitch@2=7", "--time", "2", "--press", "wipe_current"}) a.push_back(s);
        const HostRun r = host(params_run(clip, a));
        EXPECT_TRUE(has(r.log(), "Track Cleanup: frames 2..2 (playhead)")) << r.log();
        EXPECT_TRUE(has(r.log(), "Zerirora: cleared embedded fold after Track Cleanup")) << r.log();
        auto keys = keys_of(r.out);
        EXPECT_EQ(keys["pitch"].count(2), 0u);
        // Frames 1 and 3 are the nearest solved neighbours, so the rebuilt position must lie
        // halfway between theirs. The record solve_args stored at frame 2 is replaced.
        kx2::VezRecord mid, want_a = solved_pose(1), want_b = solved_pose(3);
        ASSERT_TRUE(kx2::decode_vez_record(unb64(keys["vez_data"][2]), mid));
        EXPECT_NEAR(mid.t[0], (want_a.t[0] + want_b.t[0]) / 2, 1e-12);
        EXPECT_NEAR(mid.teeth_mm, 0.5, 1e-12);
    }
    struct Case {
        std::vector<std::string> args;
        std::string says;
        std::string message;  // the closing word the host shows; "" for none
        // The default lets a row leave this text out; the rows are aggregates, so it has to remain
        // the last member for that to work.
        std::string unlogged = std::string();  // a text the log must not hold
    } cases[] = {
        // The After Effects-only actions leave a log line and show nothing;
        // Half-size Paint Comp does not exist here at all.
        {{"--press", "create_head_null"}, "Create Head Null: AE-only feature", ""},
        {{"--press", "export_face_nulls"}, "Export Face Nulls: AE-only feature", ""},
        {{"--press", "stabilized_precomp"}, "Stabilized Precomp: AE-only feature", ""},
        {{"--press", "half_paint_comp"}, "", "", "Half-size Paint Comp"},
        {{"--press", "custom1_load_paint"}, "Load Painted Zone: ",
         shown("Load Painted Zone: no painted file found for 'Custom 1' - paint and Save under that exact name in "
               "the Zone Paint tool first\n",
               true)},
        {{"--set", "script_load_track=1"}, "Load Track: no $.global.kx2TrackPath and no sibling .kxtrack",
         shown("Load Track: no $.global.kx2TrackPath and no sibling .kxtrack\n", true)},
        {{"--press", "wipe_range"}, "Track Cleanup: frames 0..0 (range)",
         shown("Track Cleanup: done. Re-run Analyze Zerirora to rebuild the fold.\n")},
        {{"--set", "smooth_expressions=2"}, "there's no solve on this effect - run Analyze or Load Track first.",
         shown("Kadrix 2: Smooth Pose / Smooth Expressions changed but there's no solve on this effect - run "
               "Analyze or Load Track first.\n",
               true)},
        {{"--press", "export_track"}, "Export Track: no valid frames - nothing exported",
         shown("Export Track: no valid frames - nothing exported\n", true)},
    };
    for (const Case& c : cases) {
        const HostRun r = host(params_run(clip, c.args), fresh_dir("out") + "/x\\n");
        // A button that cannot do its job here still counts as a normal run: the refusal belongs
        // in the log and the message, not in the exit code.
        EXPECT_EQ(r.rc, 0) << c.says << r.out;
        EXPECT_TRUE(has(r.log(), c.says)) << c.says << "\n" << r.log();
        // The test for an empty text is needed: has() finds an empty text in any string, so the
        // check would fail for each row that names none.
        if (!c.unlogged.empty()) EXPECT_FALSE(has(r.log(), c.unlogged)) << c.unlogged << "\n" << r.log();
        if (c.message.empty())
            EXPECT_FALSE(has(r.out, "message OfxMessage")) << c.says << "\n" << r.out;
        else
            EXPECT_TRUE(has(r.out, c.message)) << c.says << "\n" << r.out;
    }
    {
        // Without a dialog program the file buttons say so.
        const std::string old_path = std::getenv("PATH");
        for (const char* b : {"export_track", "load_track"}) {
            HostRun r;
            r.home = fresh_dir("home");
            ::setenv("HOME", r.home.c_str(), 1);
            ::setenv("PATH", "/usr/bin:/bin", 1);
            ::unsetenv("DISPLAY");
            const auto c = kadrix::file_dialog_detail::run_child(
                {KX2_OFXHOST, "params", KX2_KADRIX_BUNDLE, "--in", clip, "--press", b});
            ::setenv("PATH", old_path.c_str(), 1);
            EXPECT_TRUE(c.exited && c.status == 0);
            EXPECT_TRUE(has(r.log(), "no file dialog is available here")) << b << r.log();
        }
    }
    {
        // The web buttons hand the page to the desktop's opener.
        const std::string opened = scratch("opened.txt");
        // Text left from an earlier run could satisfy the wait below before the opener has written
        // anything.
        std::remove(opened.c_str());
        ::setenv("FAKE_OPENER_LOG", opened.c_str(), 1);
        const HostRun r = host(params_run(clip, {"--press", "__hw_visit_website", "--press", "__hw_tipjar"}));
        ::unsetenv("FAKE_OPENER_LOG");
        EXPECT_EQ(r.rc, 0) << r.out;
        std::string got;
        // The opener may still be writing when the host has exited, so the file is read again
        // every 40 ms, for at most 50 rounds or about two seconds. The wait ends at the text of
        // the second button; the first one's is checked afterwards.
        for (int i = 0; i < 50 && got.find("tipjar") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const auto b = read_file(opened);
            got.assign(b.begin(), b.end());
        }
        EXPECT_TRUE(has(got, "https://orwick.example")) << got;
        EXPECT_TRUE(has(got, "tipjar")) << got;
    }
}

namespace {

// The synthetic head model, its companion archives and the stand-in
// networks in one folder, as the plug-in looks them up.
std::string models_dir() {
    // KX2_FIXTURE_DIR must be set, as a std::string cannot be built from a null pointer.
    const std::string fixtures = std::getenv("KX2_FIXTURE_DIR");
    const std::string dir = fresh_dir("models");
    // The landmark networks that read the clip come first, so that a
    // landmark-led Analyze solves real landmarks and passes the fit check.
    for (const char* name : {"pose_0.4b_fp32_768x576_ts.onnx", "pin_h02_flipfix_518_ts.onnx", "sapiens308_to_vez.npz",
                             "pin_vertex_map.npz"}) {
        std::error_code ec;
        std::filesystem::create_symlink(fixtures + "/clip_landmarks/" + name, dir + "/" + name, ec);
    }
    for (const std::string& sub : {fixtures, fixtures + "/standin_networks"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(sub, ec)) {
            const std::string name = e.path().filename().string();
            // From the fixture folder itself only the .npz archives are taken, which also leaves
            // out its subfolders; from standin_networks every entry is linked. A folder that
            // cannot be opened gives an empty iteration.
            if (sub == fixtures && e.path().extension() != ".npz") continue;
            std::filesystem::create_symlink(e.path(), dir + "/" + name, ec);
        }
    }
    return dir;
}

// The synthetic head turning through `frames` frames of 320x240; empty when
// the clip could not be written.
std::string synthetic_head_clip(int frames) {
    const std::string clip = fresh_dir("head_clip");
    const auto made = kadrix::file_dialog_detail::run_child(
        {KX2_PYTHON, KX2_SOURCE_TREE "/tools/fixtures/make_synthetic_clip.py",
         std::string(std::getenv("KX2_FIXTURE_DIR")) + "/vez_head.npz", clip, "--frames", std::to_string(frames),
         "--size", "320x240"});
    // An empty path tells the caller that the script failed, so the test can stop with its own
    // message before it starts the host.
    return made.exited && made.status == 0 ? clip : std::string();
}

}  // namespace

// Does the round trip with records that Analyze solves from the picture, where the first test
// hands them in ready-made. No clear button is pressed: a second host process, with no keys of its
// own, takes that part.
TEST(ActionsE2E, AnalyzeExportClearLoadGivesBackTheSameRecordsAndKeys) {
    ASSERT_TRUE(load_model_once());
    const std::string models = models_dir();
    const std::string clip = synthetic_head_clip(6);
    ASSERT_FALSE(clip.empty()) << "the synthetic head clip could not be written";

    const std::string track = fresh_dir("tracks") + "/analyzed";
    // The clip's frames are 8-bit sRGB: the footage colour says so.
    const HostRun an = host(params_run(clip, {"--set", "corr_source=1", "--set", "footage_color=0", "--press", "analyze",
                                              "--press", "export_track"}),
                            track + "\\n", models);
    ASSERT_EQ(an.rc, 0) << an.out;
    ASSERT_TRUE(has(an.log(), "Kadrix 2: Analyze complete")) << an.log();
    ASSERT_TRUE(has(an.log(), "Export Track: 6/6 frames 320x240 ortho -> " + track + ".kxtrack")) << an.log();

    // A fresh instance: nothing keyed until the track is loaded.
    const HostRun ld = host(params_run(clip, {"--set", "corr_source=1", "--press", "load_track"}),
                            track + ".kxtrack\\n", models);
    ASSERT_EQ(ld.rc, 0) << ld.out;
    EXPECT_TRUE(has(ld.log(), "Load Track: 6/6 frames loaded")) << ld.log();
    auto analyzed = keys_of(an.out), loaded = keys_of(ld.out);
    for (const char* id : {"vez_data", "vez_identity", "vez_track_k", "pitch", "yaw", "roll", "scale", "head_pos",
                           "left_eye_pos", "right_eye_pos", "nose_pos", "lips_pos"}) {
        EXPECT_FALSE(analyzed[id].empty()) << id;
        // Both the frames and the texts must match exactly, for the stored records and also for
        // the readable keys that the load writes from them.
        EXPECT_EQ(loaded[id], analyzed[id]) << id;
    }
    EXPECT_EQ(analyzed["vez_data"].size(), 6u);
}

// A Head Tracking key edited after Analyze reaches the exported track (a
// fresh instance loading it gets the edit back), the other frames keep the
// solve's own records, and Analyze Zerirora reads the keys of every frame.
TEST(ActionsE2E, AKeyEditAfterAnalyzeIsInTheExportedTrack) {
    ASSERT_TRUE(load_model_once());
    const std::string models = models_dir();
    const std::string clip = synthetic_head_clip(4);
    ASSERT_FALSE(clip.empty()) << "the synthetic head clip could not be written";

    const double edited = 27.5;  // degrees of yaw at frame 2
    const std::string track = fresh_dir("tracks") + "/edited";
    // The order of these arguments is the test: the yaw key is set after Analyze has written its
    // own and before the export reads the keys. The Zerirora analysis comes last and so sees the
    // edited pose too.
    const HostRun an = host(params_run(clip, {"--set", "corr_source=1", "--set", "footage_color=0", "--press", "analyze", "--set",
                                              "yaw@2=" + std::to_string(edited), "--press", "export_track",
                                              "--press", "at_analyze"}),
                            track + "\\n", models);
    ASSERT_EQ(an.rc, 0) << an.out;
    ASSERT_TRUE(has(an.log(), "Kadrix 2: Analyze complete")) << an.log();
    EXPECT_TRUE(has(an.log(), "Export Track: Head Tracking keys applied on 4/4 frames")) << an.log();
    EXPECT_FALSE(has(an.log(), "had no readable Head Tracking keys")) << an.log();
    EXPECT_TRUE(has(an.log(), "pose=baked(4/4 frames")) << an.log();

    const HostRun ld = host(params_run(clip, {"--set", "corr_source=1", "--press", "load_track"}),
                            track + ".kxtrack\\n", models);
    ASSERT_EQ(ld.rc, 0) << ld.out;
    EXPECT_TRUE(has(ld.log(), "Load Track: 4/4 frames loaded")) << ld.log();
    auto analyzed = keys_of(an.out), loaded = keys_of(ld.out);
    ASSERT_EQ(loaded["yaw"].size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(std::stod(loaded["yaw"][k]), std::stod(analyzed["yaw"][k]), 1e-6) << k;
        // The untouched frames must match byte for byte, which a record rebuilt from rounded key
        // values might not do.
        if (k != 2) EXPECT_EQ(loaded["vez_data"][k], analyzed["vez_data"][k]) << k;
    }
    // Compared with the edit itself, since the loop above would also pass if both runs had lost
    // it. The record must differ as well, which shows that the edit went into the stored pose and
    // not only into the yaw key.
    EXPECT_NEAR(std::stod(loaded["yaw"][2]), edited, 1e-6);
    EXPECT_NE(loaded["vez_data"][2], analyzed["vez_data"][2]);
}
