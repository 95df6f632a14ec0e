// Analyze Zerirora pressed in the headless OpenFX host on the sliding-skin
// clip: the clip goes in as PNG frames, the solve's records as keyed string
// parameters, the button is pressed, and the records the effect leaves are
// read back from the host's parameter dump and measured against the slide.
// The same host then renders the clip with the fold embedded: the unwrapped
// skin follows the slide with the fold on, and display mode Zerirora draws
// the fold's banner and offset sticks.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sliding_skin_scene.h"
#include "src/ofx/arb_frames.h"
#include "tools/ofxhost/image_io.h"
#include "tools/ofxhost/pixels.h"

namespace {

using namespace sliding_skin;

// Runs a command line (our own fixed arguments and temp paths) and returns
// its standard output.
std::string run(const std::vector<std::string>& args, int& status) {
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    cmd += "2>&1";
    if (const char* keep = std::getenv("KX2_KEEP_COMMAND")) {
        FILE* f = std::fopen(keep, "w");
        if (f) {
            std::fputs(cmd.c_str(), f);
            std::fclose(f);
        }
    }
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    status = pclose(p);
    return out;
}

// The text keyed at time 0 of a string parameter in the host's dump: the
// line "  param <id> ..." followed by its key lines "    @<t> = "<text>"".
std::string record_at_0(const std::string& dump, const std::string& id) {
    std::istringstream in(dump);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("  param ", 0) == 0) {
            inside = line.rfind("  param " + id + " ", 0) == 0;
            continue;
        }
        if (!inside || line.rfind("    @0 = \"", 0) != 0) continue;
        std::string v = line.substr(10);
        if (!v.empty() && v.back() == '"') v.pop_back();
        return v;
    }
    return std::string();
}

// The clip as PNG frames and Analyze Zerirora pressed on it once for the
// whole program; the folder stays until the program ends.
struct Analysed {
    ScratchDirAtExit clip;
    std::vector<std::string> records;  // --set arguments of the solve records
    std::string dump;
    int status = -1;
    std::vector<uint8_t> state, cache;
};

const Analysed& analysed() {
    static std::unique_ptr<Analysed> a = [] {
        auto r = std::make_unique<Analysed>();
        const Scene& sc = scene();
        if (!kx2::g_vez_model_ready.load()) return r;
        char tmpl[] = "/tmp/kx2_zerirora_clip_XXXXXX";
        r->clip.dir = mkdtemp(tmpl);
        for (int t = 0; t < kT; ++t) {
            std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
            for (size_t i = 0; i < rgba.size() / 4; ++i) {
                rgba[4 * i] = sc.frames[t][4 * i + 1];
                rgba[4 * i + 1] = sc.frames[t][4 * i + 2];
                rgba[4 * i + 2] = sc.frames[t][4 * i + 3];
                rgba[4 * i + 3] = sc.frames[t][4 * i];
            }
            char name[64];
            std::snprintf(name, sizeof name, "/frame_%04d.png", t);
            std::string err;
            if (!ofxhost::write_png_rgba8(r->clip.dir + name, kW, kH, rgba.data(), err)) return r;
        }
        hostweave::MemoryAnalysisContext records(kW, kH, {});
        fill_records(records, sc);
        // The pose is the same on every frame, so one key at frame 0 (held by
        // the string parameter) stands for all: ONNX Runtime overflows the
        // stack on command lines of some tens of kilobytes.
        for (auto& rec : records.records) {
            const std::vector<uint8_t>& bytes = rec.second.begin()->second;
            r->records.push_back("--set");
            r->records.push_back(rec.first + "@0=" + hostweave::ofx::arb_base64_encode(bytes.data(), bytes.size()));
        }
        std::vector<std::string> args = {KX2_OFXHOST_EXE, "params", KX2_BUNDLE, "--in", r->clip.dir, "--depth", "8",
                                         "--set", "footage_color=0", "--set", "zerirora_res=Half"};
        args.insert(args.end(), r->records.begin(), r->records.end());
        for (const char* a : {"--press", "at_analyze", "--show-keys"}) args.push_back(a);
        r->dump = run(args, r->status);
        r->state = hostweave::ofx::arb_base64_decode(record_at_0(r->dump, "zerirora_state"));
        r->cache = hostweave::ofx::arb_base64_decode(record_at_0(r->dump, "zerirora_cache"));
        return r;
    }();
    return *a;
}

TEST(ZeriroraOfxHost, AnalyzeZeriroraButtonEmbedsTheSlide) {
    const Scene& sc = scene();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    const Analysed& a = analysed();
    ASSERT_EQ(a.status, 0) << a.dump.substr(0, 2000);
    EXPECT_NE(a.dump.find("message OfxMessageMessage: Zerirora: embedded "), std::string::npos) << a.dump.substr(0, 2000);
    // This host has no After Effects project to speak of.
    EXPECT_NE(a.dump.find(" cache bytes in the project\n"), std::string::npos) << a.dump.substr(0, 2000);
    EXPECT_EQ(a.dump.find("AE project"), std::string::npos);
    ASSERT_EQ(a.state.size(), 16u) << a.dump.substr(0, 4000);
    at::ZeriroraStateArb st;
    ASSERT_TRUE(at::DecodeZeriroraState(a.state.data(), a.state.size(), st));
    EXPECT_TRUE(at::ZeriroraStateMatches(st, a.cache.data(), a.cache.size()));
    const Errors e = measure_fold(sc, a.state, a.cache);
    ASSERT_GT(e.err.size(), 1000u);
    const float med = e.quantile(e.err, 0.5f), p90 = e.quantile(e.err, 0.9f);
    std::printf("through kx2-ofxhost: median error %.3f px, 90th %.3f px over %zu vertex-frames\n", med, p90,
                e.err.size());
    EXPECT_LT(med, 0.15f);
    EXPECT_LT(p90, 0.35f);
}

// Renders the clip through kx2-ofxhost with the analysed fold embedded and
// the given settings; the frames come back top row first.
struct Rendered {
    std::vector<ofxhost::FloatImage> frames;
    std::string out;
    int status = -1;
};

Rendered render(const Analysed& a, const std::string& tag, const std::vector<std::string>& settings,
                const std::string& clip = std::string(), const std::vector<std::string>& host_options = {}) {
    Rendered r;
    char tmpl[] = "/tmp/kx2_zerirora_render_XXXXXX";
    ScratchDirAtExit dir{mkdtemp(tmpl)};
    const std::string state = dir.dir + "/state.b64", cache = dir.dir + "/cache.b64";
    for (const auto& f : {std::make_pair(state, &a.state), std::make_pair(cache, &a.cache)}) {
        FILE* out = std::fopen(f.first.c_str(), "wb");
        if (!out) return r;
        const std::string text = hostweave::ofx::arb_base64_encode(f.second->data(), f.second->size());
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    std::vector<std::string> args = {KX2_OFXHOST_EXE, "render", KX2_BUNDLE, "--in", clip.empty() ? a.clip.dir : clip, "--out",
                                     dir.dir + "/" + tag, "--depth", "8", "--rows", "down",
                                     "--set", "footage_color=0"};
    args.insert(args.end(), host_options.begin(), host_options.end());
    args.insert(args.end(), a.records.begin(), a.records.end());
    for (const std::string& s : {"zerirora_state@0=" + state, "zerirora_cache@0=" + cache}) {
        args.push_back("--set-file");
        args.push_back(s);
    }
    // The Head Tracking values of the solve, so that render poses the head
    // where the clip shows it (no keys were written for this clip).
    double pitch = 0, yaw = 0, roll = 0;
    kx2::pose_override_angles(scene().rec.R.data(), pitch, yaw, roll);
    std::vector<std::string> all = {"pitch=" + std::to_string(pitch), "yaw=" + std::to_string(yaw),
                                    "roll=" + std::to_string(roll), "pos_sensitivity=0", "scale=0"};
    all.insert(all.end(), settings.begin(), settings.end());
    for (const std::string& s : all) {
        args.push_back("--set");
        args.push_back(s);
    }
    r.out = run(args, r.status);
    for (int t = 0; t < kT && r.status == 0; ++t) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%04d.png", t);
        ofxhost::FloatImage img;
        std::string err;
        if (!ofxhost::read_image(dir.dir + "/" + tag + name, img, err)) {
            r.out += "\n" + err;
            r.status = -1;
            break;
        }
        r.frames.push_back(std::move(img));
    }
    return r;
}

// A coordinate code of the texture (four steps a texel, 64 texels a
// period) as a texel offset in [-32, 32).
float code_shift(float a, float b) {
    float d = (a - b) * 255.0f / 4.0f;
    d -= kPeriod * std::floor((d + kPeriod / 2) / kPeriod);
    return d;
}

TEST(ZeriroraOfxHost, RenderedUnwrapFollowsTheSkinWithTheFoldOn) {
    const Scene& sc = scene();
    const Analysed& a = analysed();
    ASSERT_EQ(a.state.size(), 16u);
    // The unwrapped atlas shows the skin's own coordinate code at every texel;
    // the fold moves the head with the skin, so with it on the unwrap stays
    // as at the reference frame while with it off the code slides.
    const std::vector<std::string> unwrap = {"uvproj_mode=Unwrap", "uvproj_use_gpu=0", "show_mesh=0"};
    std::vector<std::string> on = unwrap, off = unwrap;
    on.push_back("at_enable=1");
    off.push_back("at_enable=0");
    const Rendered r_off = render(a, "off", off), r_on = render(a, "on", on);
    ASSERT_EQ(r_on.status, 0) << r_on.out.substr(0, 3000);
    ASSERT_EQ(r_off.status, 0) << r_off.out.substr(0, 3000);
    const int W = r_on.frames[0].width, H = r_on.frames[0].height;
    ASSERT_EQ(W, kW);

    ASSERT_EQ(H, kH);
    // Output pixel (x, y) of the unwrap is atlas point (x / (W - 1), y / (H - 1))
    // of the side-kS atlas the clip's texture is laid out in.
    auto atlas_x = [&](int x) { return x / float(W - 1) * (kS - 1) + 0.5f; };
    auto atlas_y = [&](int y) { return y / float(H - 1) * (kS - 1) + 0.5f; };
    auto px = [](const ofxhost::FloatImage& img, size_t i) { return &img.rgba[4 * i]; };
    // Texels of the skin where the reference frame's unwrap reads back its
    // own coordinate (away from grazing angles and code wraps).
    std::vector<size_t> good;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            const float* p = px(r_on.frames[kRef], i);
            const float* q = px(r_off.frames[kRef], i);
            if (p[3] < 0.99f || p[2] < 0.99f || q[3] < 0.99f || q[2] < 0.99f) continue;
            if (std::fabs(code_shift(p[0], wrap_code(atlas_x(x)) / 255.0f)) > 1.0f ||
                std::fabs(code_shift(p[1], wrap_code(atlas_y(y)) / 255.0f)) > 1.0f)
                continue;
            // On the middle of the face, where the fold is measured.
            const at::SurfaceAddress s = at::AddressAt(sc.table, sc.tris.data(), static_cast<int>(sc.tris.size() / 3),
                                                       atlas_x(x) - 0.5f, atlas_y(y) - 0.5f);
            bool mid = s.valid;
            for (int k = 0; k < 12 && mid; ++k) mid = s.weight[k] <= 0.0f || mid_face_vertex(s.vert[k]);
            if (mid) good.push_back(i);
        }
    ASSERT_GT(good.size(), 2000u);
    std::vector<float> err, moved, still;
    for (int t = 0; t < kT; ++t) {
        int differ = 0;
        for (size_t i : good) {
            const float* on = px(r_on.frames[t], i);
            const float* off = px(r_off.frames[t], i);
            if (on[3] < 0.99f || off[3] < 0.99f) continue;
            const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
            // With the fold on the unwrap holds the skin still; with it off the
            // skin's code slides by the field: on - off is the slide.
            const float sx = code_shift(on[0], off[0]), sy = code_shift(on[1], off[1]);
            float dx, dy;
            slide(t, atlas_x(x), atlas_y(y), dx, dy);
            if (t == kRef) {
                still.push_back(std::hypot(sx, sy));
                continue;
            }
            err.push_back(std::hypot(sx - dx, sy - dy));
            if (std::hypot(dx, dy) > 1.0f) moved.push_back(std::hypot(sx, sy));
            differ += std::hypot(sx, sy) > 0.5f;
        }
        // Every texel of the measured skin moves with the fold but the reference frame.
        if (t != kRef) EXPECT_GT(differ, static_cast<int>(good.size() * 9 / 10)) << t;
    }
    auto q = [](std::vector<float> v, float f) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0f : v[static_cast<size_t>(f * (v.size() - 1))];
    };
    const float med = q(err, 0.5f), p90 = q(err, 0.9f), shift = q(moved, 0.5f), ref99 = q(still, 0.99f);
    std::printf("unwrap fold on - off vs the slide over %zu texel-frames: median %.3f, 90th %.3f texels; "
                "where the skin slid over 1 texel the shift median %.3f; reference frame 99th %.3f\n",
                err.size(), med, p90, shift, ref99);
    EXPECT_GT(shift, 1.0f);
    EXPECT_LT(med, 0.3f);
    EXPECT_LT(p90, 0.6f);
    EXPECT_LT(ref99, 0.3f);
}

// The fold with every other render stage on, rendered eight frames at once:
// the same bytes as one frame at a time.
TEST(ZeriroraOfxHost, FoldRendersEightAtOnceAsOneAtATime) {
    const Analysed& a = analysed();
    ASSERT_EQ(a.state.size(), 16u);
    const std::vector<std::string> all = {"at_enable=1", "uvproj_mode=Unwrap", "uvproj_use_gpu=0", "show_mesh=1",
                                          "beauty_enable=1", "face_enable=1", "eyes_enable=1", "face_smoothing=8",
                                          "reshape_enable=1", "reshape_slim=40", "stabilize_head=1", "pin_enable=1"};
    const Rendered one = render(a, "serial", all), eight = render(a, "parallel", all, "", {"--render-threads", "8"});
    ASSERT_EQ(one.status, 0) << one.out.substr(0, 3000);
    ASSERT_EQ(eight.status, 0) << eight.out.substr(0, 3000);
    ASSERT_EQ(one.frames.size(), static_cast<size_t>(kT));
    ASSERT_EQ(eight.frames.size(), static_cast<size_t>(kT));
    for (int t = 0; t < kT; ++t) EXPECT_TRUE(one.frames[t].rgba == eight.frames[t].rgba) << "frame " << t;
}

// Analyze Zerirora pressed while four other threads keep rendering the clip,
// as a viewer does: every render succeeds (ten frames on four threads, so
// one frame is often in flight on two threads at once) and the button leaves
// the records it leaves when alone.
TEST(ZeriroraOfxHost, RendersDuringAnalyzeZeriroraLeaveItsRecordsAlone) {
    const Analysed& a = analysed();
    ASSERT_EQ(a.state.size(), 16u);
    std::vector<std::string> args = {KX2_OFXHOST_EXE, "params", KX2_BUNDLE, "--in", a.clip.dir, "--depth", "8",
                                     "--render-during-press", "4", "--set", "footage_color=0", "--set",
                                     "zerirora_res=Half", "--set", "uvproj_mode=Unwrap", "--set", "at_enable=1",
                                     "--set", "beauty_enable=1", "--set", "face_enable=1"};
    args.insert(args.end(), a.records.begin(), a.records.end());
    for (const char* s : {"--press", "at_analyze", "--show-keys"}) args.push_back(s);
    int status = -1;
    const std::string dump = run(args, status);
    ASSERT_EQ(status, 0) << dump.substr(0, 3000);
    EXPECT_NE(dump.find("on 4 thread(s) while 'at_analyze' ran"), std::string::npos) << dump.substr(0, 3000);
    EXPECT_EQ(dump.find("warning:"), std::string::npos) << dump.substr(0, 3000);
    EXPECT_TRUE(hostweave::ofx::arb_base64_decode(record_at_0(dump, "zerirora_state")) == a.state);
    EXPECT_TRUE(hostweave::ofx::arb_base64_decode(record_at_0(dump, "zerirora_cache")) == a.cache);
}

// Pixels of two frames that differ, from row `from` down (rows top first).
int changed_pixels(const ofxhost::FloatImage& a, const ofxhost::FloatImage& b, int from = 0) {
    int n = 0;
    const size_t start = static_cast<size_t>(from) * a.width * 4;
    for (size_t i = start; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
        float d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(a.rgba[i + c] - b.rgba[i + c]));
        n += d > 2.0f / 255.0f;
    }
    return n;
}

TEST(ZeriroraOfxHost, ZeriroraDisplayModeDrawsTheFold) {
    const Analysed& a = analysed();
    ASSERT_EQ(a.state.size(), 16u);
    // Over a black plate of the clip's size, so that only the overlay shows:
    // the status banner along the top rows and the offset sticks, which
    // start at the head's vertices and end where the fold moved them.
    char tmpl[] = "/tmp/kx2_zerirora_black_XXXXXX";
    ScratchDirAtExit black{mkdtemp(tmpl)};
    const std::vector<uint8_t> rgba = [] {
        std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4, 0);
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
        return px;
    }();
    for (int t = 0; t < kT; ++t) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%04d.png", t);
        std::string err;
        ASSERT_TRUE(ofxhost::write_png_rgba8(black.dir + name, kW, kH, rgba.data(), err)) << err;
    }
    const Rendered r = render(a, "overlay", {"display_mode=Zerirora", "at_enable=1", "show_mesh=0"}, black.dir);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
    ASSERT_EQ(r.frames.size(), static_cast<size_t>(kT));
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out.substr(0, 3000);
    ofxhost::FloatImage plate;
    std::string err;
    ASSERT_TRUE(ofxhost::read_image(black.dir + "/frame_0000.png", plate, err)) << err;
    constexpr int kBanner = 20;  // rows the banner may cover
    for (int t = 0; t < kT; ++t) {
        const int banner = changed_pixels(r.frames[t], plate) - changed_pixels(r.frames[t], plate, kBanner);
        const int sticks = changed_pixels(r.frames[t], plate, kBanner);
        // Against the reference frame, where the fold moves nothing: the
        // pixels the fold's offsets moved.
        const int moved = changed_pixels(r.frames[t], r.frames[kRef], kBanner);
        std::printf("display mode Zerirora, frame %d: banner %d, sticks %d, moved from the reference %d pixels\n", t,
                    banner, sticks, moved);
        EXPECT_GT(banner, 200) << t;
        EXPECT_GT(sticks, 5000) << t;
        if (t != kRef) EXPECT_GT(moved, 500) << t;
    }
}

// Runs kx2-ofxhost with the stand-in file dialog answering `answer`.
std::string run_with_dialog(const std::vector<std::string>& args, const std::string& answer, int& status) {
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string data = KX2_DIALOG_STANDIN_DIR;
    setenv("PATH", (data + ":" + old_path).c_str(), 1);
    setenv("DISPLAY", ":99", 1);
    setenv("FAKE_ZENITY_OUT", (answer + "\\n").c_str(), 1);
    const std::string out = run(args, status);
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("FAKE_ZENITY_OUT");
    return out;
}

TEST(ZeriroraOfxHost, ExportTrackThenLoadTrackRebuildsTheFold) {
    const Scene& sc = scene();
    const Analysed& a = analysed();
    ASSERT_EQ(a.state.size(), 16u);
    char tmpl[] = "/tmp/kx2_zerirora_track_XXXXXX";
    ScratchDirAtExit dir{mkdtemp(tmpl)};
    const std::string track = dir.dir + "/shot.kxtrack";
    // Export Track on the analysed instance writes the dense tracks beside the track.
    std::vector<std::string> ex = {KX2_OFXHOST_EXE, "params", KX2_BUNDLE, "--in", a.clip.dir};
    ex.insert(ex.end(), a.records.begin(), a.records.end());
    for (const auto& f : {std::make_pair("zerirora_state", &a.state), std::make_pair("zerirora_cache", &a.cache)}) {
        const std::string path = dir.dir + "/" + f.first + ".b64";
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string text = hostweave::ofx::arb_base64_encode(f.second->data(), f.second->size());
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        ex.push_back("--set-file");
        ex.push_back(std::string(f.first) + "@0=" + path);
    }
    ex.push_back("--press");
    ex.push_back("export_track");
    int status = -1;
    const std::string exported = run_with_dialog(ex, track, status);
    ASSERT_EQ(status, 0) << exported.substr(0, 2000);
    EXPECT_NE(exported.find("message OfxMessageMessage: Export Track: 10/10 frames 640x480 ortho -> " + track),
              std::string::npos)
        << exported.substr(0, 2000);
    ASSERT_TRUE(std::ifstream(dir.dir + "/shot.attracks").good());

    // A fresh instance with nothing stored loads the track and the fold.
    const std::vector<std::string> ld = {KX2_OFXHOST_EXE, "params", KX2_BUNDLE, "--in", a.clip.dir,
                                         "--press", "load_track", "--show-keys"};
    const std::string dump = run_with_dialog(ld, track, status);
    ASSERT_EQ(status, 0) << dump.substr(0, 2000);
    EXPECT_NE(dump.find("message OfxMessageMessage: Load Track: 10/10 frames loaded from '" + track + "'"),
              std::string::npos)
        << dump.substr(0, 2000);
    EXPECT_NE(dump.find("message OfxMessageMessage: Zerirora: "), std::string::npos) << dump.substr(0, 2000);
    const std::vector<uint8_t> state = hostweave::ofx::arb_base64_decode(record_at_0(dump, "zerirora_state"));
    const std::vector<uint8_t> cache = hostweave::ofx::arb_base64_decode(record_at_0(dump, "zerirora_cache"));
    ASSERT_EQ(state.size(), 16u) << dump.substr(0, 2000);
    at::ZeriroraStateArb st;
    ASSERT_TRUE(at::DecodeZeriroraState(state.data(), state.size(), st));
    EXPECT_TRUE(at::ZeriroraStateMatches(st, cache.data(), cache.size()));
    const Errors e = measure_fold(sc, state, cache);
    ASSERT_GT(e.err.size(), 1000u);
    const float med = e.quantile(e.err, 0.5f), p90 = e.quantile(e.err, 0.9f);
    std::printf("fold rebuilt by Load Track in kx2-ofxhost: median error %.3f px, 90th %.3f px\n", med, p90);
    EXPECT_LT(med, 0.15f);
    EXPECT_LT(p90, 0.35f);
}

}  // namespace
