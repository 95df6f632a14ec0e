// The UV projection, beauty and stabilisation stages through the real bundle
// in kx2-ofxhost, on the synthetic shot: the seamless synthetic head wearing
// the procedural skin atlas over a textured background at a known pose per
// frame, its records and pose keys set as Analyze stores them. Each row of
// the table renders the shot with its settings and checks a known answer
// against the atlas, the plate or the head's own coverage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effect/render/render_pose.h"
#include "render_shot.h"
#include "src/ofx/arb_frames.h"
#include "tests/src/ofx/host_run_util.h"
#include "tools/ofxhost/image_io.h"

namespace {

using kx2test::ShotContext;
using kx2test::ShotPose;

const std::string kBundle = KX2_KADRIX_BUNDLE;
constexpr int W = 480, H = 360;

std::string fixture(const std::string& name) { return std::string(KX2_FIXTURE_DIR) + "/" + name; }
std::string b64(const std::vector<uint8_t>& bytes) {
    return hostweave::ofx::arb_base64_encode(bytes.data(), bytes.size());
}
std::string exact(double v) {
    char s[40];
    std::snprintf(s, sizeof s, "%.17g", v);
    return s;
}
size_t at(int x, int y) { return static_cast<size_t>(y) * W + x; }

// An image as the host reads and writes it: RGBA floats, top row first.
using Rgba = std::vector<float>;
float ch(const Rgba& img, size_t i, int c) { return img[4 * i + static_cast<size_t>(c)]; }

// The back of the synthetic head faces the camera: its part of the atlas lies
// in the middle, away from the seam.
ShotPose turned() {
    ShotPose p;
    p.yaw = 3.14159265358979;
    return p;
}

// A moving head in an ORTH track: plate pixels and pixels per model unit.
ShotPose drifting(int f) {
    ShotPose p;
    p.ortho = true;
    p.tx = 220 + 9 * f;
    p.ty = 300 - 5 * f;
    p.tz = 600 + 12 * f;
    p.roll = 0.04 * f;
    return p;
}

// The shot: the head the bundle loads, the effect's parameter defaults (so
// the plate is posed with the values the host holds), plates written as PNG.
class Shot {
public:
    static Shot& get() {
        static Shot shot;
        return shot;
    }
    bool ready() const { return ready_; }

    // Writes the plates of the poses, one frame each, into a fresh folder; the
    // head's coverage of each frame goes to `coverage` when asked.
    std::string write_plates(const std::string& tag, const std::vector<ShotPose>& poses,
                             const std::vector<float>& atlas, std::vector<Rgba>* coverage = nullptr) {
        const std::string dir = ofxtest::temp_dir(tag);
        for (size_t f = 0; f < poses.size(); ++f) {
            auto ctx = context(poses[f]);
            const std::vector<hostweave::Pixel> px = kx2test::shot_plate(*ctx, model_, atlas, W, H);
            Rgba img(px.size() * 4);
            for (size_t i = 0; i < px.size(); ++i) std::memcpy(&img[4 * i], &px[i], sizeof(float) * 4);
            write(dir, static_cast<int>(f), img);
            if (coverage) coverage->push_back(head_coverage(*ctx, atlas));
        }
        return dir;
    }

    // The --set arguments of the records and pose keys of every frame.
    std::vector<std::string> record_args(const std::vector<ShotPose>& poses) const {
        std::vector<std::string> a = {"show_mesh=0", "pose_rebuild=1", "pos_sensitivity=0", "scale=0",
                                      "vez_identity=" + b64(kx2test::identity_record()),
                                      "vez_track_k=" + b64(kx2test::track_camera_record(poses[0], W, H))};
        for (size_t f = 0; f < poses.size(); ++f) {
            const kx2::VezRecord rec = kx2test::shot_record(poses[f]);
            double pitch = 0, yaw = 0, roll = 0;
            kx2::pose_override_angles(rec.R.data(), pitch, yaw, roll);
            const std::string t = "@" + std::to_string(f) + "=";
            a.push_back("vez_data" + t + b64(kx2::encode_vez_record(rec)));
            a.push_back("pitch" + t + exact(pitch));
            a.push_back("yaw" + t + exact(yaw));
            a.push_back("roll" + t + exact(roll));
        }
        return a;
    }

    static void write(const std::string& dir, int f, const Rgba& img) {
        ofxhost::FloatImage out;
        out.width = W;
        out.height = H;
        out.rgba = img;
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%04d.png", f);
        std::string err;
        ASSERT_TRUE(ofxhost::write_png(dir + name, out, err)) << err;
    }

private:
    Shot() {
        // The bundle finds the head through KX2_ONNX_MODELS: the synthetic
        // head with its wrap-around seam moved past the atlas edge.
        models_ = ofxtest::temp_dir("uv_stages_models");
        const std::string head = models_ + "/vez_head.npz";
        std::filesystem::remove(head);
        if (symlink(fixture("vez_head_seamless.npz").c_str(), head.c_str()) != 0) return;
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);
        std::string err;
        if (!model_.load(head, &err)) {
            ADD_FAILURE() << head << ": " << err;
            return;
        }
        ready_ = true;
    }

    // A context holding the effect's defaults and the pose's records.
    std::unique_ptr<ShotContext> context(const ShotPose& pose) const {
        auto ctx = std::make_unique<ShotContext>(W, H);
        kx2test::apply_effect_defaults(*ctx);
        kx2test::store_shot_frame(*ctx, pose, W, H);
        return ctx;
    }

    // The head alone over transparent black: its coverage in alpha.
    Rgba head_coverage(ShotContext& ctx, const std::vector<float>& atlas) const {
        const std::vector<float> head = kx2test::shot_head(ctx, model_, atlas, W, H);
        Rgba cov(static_cast<size_t>(W) * H * 4, 0.f);
        for (size_t i = 0; i < cov.size() / 4 && !head.empty(); ++i) cov[4 * i + 3] = head[4 * i];
        return cov;
    }

    kx2::VezModel model_;
    std::string models_;
    bool ready_ = false;
};

struct HostFrames {
    int rc = -1;
    std::string out, log;
    std::vector<Rgba> frames;
};

struct Render {
    std::string in;                     // plate folder
    std::vector<ShotPose> poses;        // records of every frame
    std::vector<std::string> settings;  // --set arguments
    std::vector<std::string> clips;     // --clip arguments
    bool y_up = false;
};

// Renders through kx2-ofxhost; the frames come back top row first.
HostFrames render(const std::string& tag, const Render& r) {
    HostFrames run;
    const std::string out = ofxtest::temp_dir(tag), home = ofxtest::temp_dir(tag + "_home");
    std::vector<std::string> args = {"render", kBundle, "--in", r.in, "--out", out, "--rows", r.y_up ? "up" : "down"};
    std::vector<std::string> sets = Shot::get().record_args(r.poses);
    sets.insert(sets.end(), r.settings.begin(), r.settings.end());
    for (const std::string& s : sets) args.insert(args.end(), {"--set", s});
    for (const std::string& c : r.clips) args.insert(args.end(), {"--clip", c});
    const ofxtest::HostRun h = ofxtest::run_host(args, home);
    run.rc = h.rc;
    run.out = h.out;
    run.log = ofxtest::read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    for (size_t f = 0; f < r.poses.size() && run.rc == 0; ++f) {
        const ofxhost::FloatImage img = ofxtest::frame(out, static_cast<int>(f));
        if (img.width != W || img.height != H) {
            run.rc = -1;
            break;
        }
        run.frames.push_back(img.rgba);
    }
    return run;
}

#define KX2_RENDER_OK(run)                                   \
    ASSERT_EQ((run).rc, 0) << (run).out.substr(0, 4000);      \
    ASSERT_FALSE((run).frames.empty())

// PSNR of the colour channels over the texels whose weight is above the bound.
double psnr_over(const Rgba& got, const std::vector<float>& atlas, const Rgba& weight, float bound, int* texels) {
    double se = 0.0;
    long n = 0;
    for (size_t i = 0; i < got.size() / 4; ++i) {
        if (!(ch(weight, i, 0) > bound)) continue;
        for (int c = 0; c < 3; ++c) {
            const double d = ch(got, i, c) - atlas[4 * i + 1 + static_cast<size_t>(c)];
            se += d * d;
        }
        n += 3;
    }
    *texels = static_cast<int>(n / 3);
    return n ? 10.0 * std::log10(1.0 / std::max(1e-12, se / static_cast<double>(n))) : 0.0;
}

// Energy of the difference between green and its 3 x 3 mean over a mask.
double hf_energy(const Rgba& px, const std::vector<uint8_t>& mask) {
    double e = 0.0;
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x) {
            if (!mask[at(x, y)]) continue;
            double m = 0.0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) m += ch(px, at(x + dx, y + dy), 1);
            const double d = ch(px, at(x, y), 1) - m / 9.0;
            e += d * d;
        }
    return e;
}

// Pixels (any channel) that differ between two images, inside or outside a mask.
struct Diff {
    int inside = 0, outside = 0;
};
Diff differing(const Rgba& a, const Rgba& b, const std::vector<uint8_t>& mask) {
    Diff d;
    for (size_t i = 0; i < a.size() / 4; ++i) {
        bool diff = false;
        for (int c = 0; c < 4; ++c) diff = diff || ch(a, i, c) != ch(b, i, c);
        if (diff) ++(mask[i] ? d.inside : d.outside);
    }
    return d;
}

// A mask grown by r pixels.
std::vector<uint8_t> grown(const std::vector<uint8_t>& m, int r) {
    std::vector<uint8_t> g(m.size(), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (!m[at(x, y)]) continue;
            for (int yy = std::max(0, y - r); yy <= std::min(H - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(W - 1, x + r); ++xx) g[at(xx, yy)] = 1;
        }
    return g;
}

// The clean unwrap of the turned head, its falloff and the plate, shared by
// the Unwrap and Rewrap rows.
struct Unwrapped {
    std::vector<float> atlas;
    std::string plate, clean;  // plate folder, clean unwrap frame
    Rgba plate_px;
    std::vector<Rgba> coverage;
    HostFrames cpu, falloff;
};
const std::vector<std::string> kUnwrap = {"uvproj_mode=Unwrap", "uvproj_falloff_width=0.1",
                                          "uvproj_falloff_contrast=15", "uvproj_grazing=0.5"};
const Unwrapped& unwrapped() {
    static std::unique_ptr<Unwrapped> u = [] {
        auto r = std::make_unique<Unwrapped>();
        r->atlas = kx2test::skin_atlas(W, H, 0.01f);
        r->plate = Shot::get().write_plates("uv_e2e_turned", {turned()}, r->atlas, &r->coverage);
        r->plate_px = ofxtest::frame(r->plate, 0).rgba;
        Render cpu{r->plate, {turned()}, kUnwrap, {}};
        cpu.settings.push_back("uvproj_use_gpu=0");
        r->cpu = render("uv_e2e_unwrap_cpu", cpu);
        cpu.settings.push_back("uvproj_show_falloff=1");
        r->falloff = render("uv_e2e_unwrap_falloff", cpu);
        if (!r->cpu.frames.empty()) {
            const std::string dir = ofxtest::temp_dir("uv_e2e_clean");
            Shot::write(dir, 0, r->cpu.frames[0]);
            r->clean = dir + "/frame_0000.png";
        }
        return r;
    }();
    return *u;
}

// A Rewrap of the turned head's plate from a painted atlas.
HostFrames rewrap(const std::string& tag, const Rgba& painted, std::vector<std::string> settings,
                  const std::string& plate = std::string()) {
    const std::string dir = ofxtest::temp_dir(tag + "_paint");
    Shot::write(dir, 0, painted);
    settings.insert(settings.begin(), {"uvproj_mode=Rewrap", "uvproj_grain_mode=Off"});
    return render(tag, Render{plate.empty() ? unwrapped().plate : plate, {turned()}, settings,
                              {"uvproj_layer=" + dir + "/frame_0000.png"}});
}

void unwrap_recovers_the_atlas_on_cpu_and_gpu() {
    const Unwrapped& u = unwrapped();
    KX2_RENDER_OK(u.cpu);
    KX2_RENDER_OK(u.falloff);
    int texels = 0;
    const double db = psnr_over(u.cpu.frames[0], u.atlas, u.falloff.frames[0], 0.9f, &texels);
    std::printf("unwrap through kx2-ofxhost (CPU): %.2f dB over %d texels with falloff > 0.9\n", db, texels);
    EXPECT_GT(texels, 2000);
    EXPECT_GT(db, 35.0);
    EXPECT_NE(u.cpu.log.find("unwrap=CPU("), std::string::npos) << u.cpu.log.substr(0, 2000);

    Render gpu{u.plate, {turned()}, kUnwrap, {}};
    gpu.settings.push_back("uvproj_use_gpu=1");
    const HostFrames g = render("uv_e2e_unwrap_gpu", gpu);
    KX2_RENDER_OK(g);
    if (g.log.find("unwrap=GPU(") == std::string::npos)
        GTEST_SKIP() << "no Vulkan device: the GPU unwrap fell back to the CPU";
    float worst = 0.f;
    int differ = 0;
    for (size_t i = 0; i < g.frames[0].size() / 4; ++i) {
        bool d = false;
        for (int c = 0; c < 4; ++c) {
            const float e = std::fabs(ch(g.frames[0], i, c) - ch(u.cpu.frames[0], i, c));
            d = d || e > 0.f;
            if (ch(u.falloff.frames[0], i, 0) > 0.9f) worst = std::max(worst, e);
        }
        differ += d;
    }
    int gpu_texels = 0;
    const double gpu_db = psnr_over(g.frames[0], u.atlas, u.falloff.frames[0], 0.9f, &gpu_texels);
    std::printf("unwrap through kx2-ofxhost (GPU): %.2f dB; worst GPU-CPU difference %.0f/255 where falloff > 0.9, "
                "%d of %d pixels differ anywhere\n",
                gpu_db, worst * 255, differ, W * H);
    EXPECT_LE(worst, 1.5f / 255);  // one 8-bit step
    EXPECT_GT(gpu_db, 35.0);
}

void add_delta_changes_only_the_painted_footprint() {
    const Unwrapped& u = unwrapped();
    KX2_RENDER_OK(u.cpu);
    const std::vector<uint8_t> none(static_cast<size_t>(W) * H, 0);
    // A patch in the middle of the head's atlas region, and its footprint:
    // the patch alone rewrapped (Replace) over transparent black, grown by two
    // pixels for the bilinear taps and the edge.
    const int px0 = W / 2 - 12, px1 = W / 2 + 12, py0 = H / 2 - 10, py1 = H / 2 + 10;
    Rgba painted = u.cpu.frames[0], patch(painted.size(), 0.f);
    for (int y = py0; y < py1; ++y)
        for (int x = px0; x < px1; ++x) {
            painted[4 * at(x, y) + 1] = std::min(1.f, painted[4 * at(x, y) + 1] + 0.3f);
            for (int c = 0; c < 4; ++c) patch[4 * at(x, y) + static_cast<size_t>(c)] = 1.f;
        }
    const std::string black = ofxtest::temp_dir("uv_e2e_black");
    Shot::write(black, 0, Rgba(painted.size(), 0.f));
    const HostFrames fp =
        rewrap("uv_e2e_patch_footprint", patch, {"uvproj_rewrap_blend=1", "uvproj_use_gpu=0"}, black);
    KX2_RENDER_OK(fp);
    std::vector<uint8_t> foot(static_cast<size_t>(W) * H);
    int foot_px = 0;
    for (size_t i = 0; i < foot.size(); ++i) foot_px += foot[i] = ch(fp.frames[0], i, 3) > 0.f;
    EXPECT_GT(foot_px, 50);

    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU wanted" : "CPU");
        const std::string path = gpu ? "uvproj_use_gpu=1" : "uvproj_use_gpu=0";
        // Painted equal to clean: the plate comes back unchanged, from the
        // effect's own clean unwrap and from a connected clean source alike.
        for (bool clean_layer : {false, true}) {
            SCOPED_TRACE(clean_layer ? "clean source connected" : "clean unwrap made by the effect");
            Render r{u.plate,
                     {turned()},
                     {"uvproj_mode=Rewrap", "uvproj_grain_mode=Off", "uvproj_rewrap_blend=0", path},
                     {"uvproj_layer=" + u.clean}};
            if (clean_layer) r.clips.push_back("uvproj_clean_layer=" + u.clean);
            const std::string tag = std::string("uv_e2e_same") + (clean_layer ? "_clean" : "") + (gpu ? "_gpu" : "");
            const HostFrames same = render(tag, r);
            KX2_RENDER_OK(same);
            EXPECT_EQ(differing(same.frames[0], u.plate_px, none).outside, 0);
            EXPECT_NE(same.log.find("rewrap="), std::string::npos) << same.log.substr(0, 2000);
        }
        const HostFrames delta =
            rewrap(gpu ? "uv_e2e_patch_gpu" : "uv_e2e_patch", painted, {"uvproj_rewrap_blend=0", path});
        KX2_RENDER_OK(delta);
        const Diff d = differing(delta.frames[0], u.plate_px, grown(foot, 2));
        std::printf("add delta through kx2-ofxhost (%s): %d pixels changed inside the %d-pixel footprint, %d "
                    "outside\n",
                    gpu ? "GPU wanted" : "CPU", d.inside, foot_px, d.outside);
        EXPECT_GT(d.inside, 20);
        EXPECT_EQ(d.outside, 0);
    }
}

void replace_with_punch_out_gives_the_head_matte() {
    const Unwrapped& u = unwrapped();
    KX2_RENDER_OK(u.cpu);
    const Rgba& cov = u.coverage[0];
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU rewrap" : "CPU rewrap");
        const HostFrames r = rewrap(gpu ? "uv_e2e_punch_gpu" : "uv_e2e_punch", u.cpu.frames[0],
                                    {"uvproj_rewrap_blend=1", "uvproj_punch_alpha=1",
                                     gpu ? "uvproj_use_gpu=1" : "uvproj_use_gpu=0"});
        KX2_RENDER_OK(r);
        int head = 0, mismatched = 0, partial = 0;
        for (size_t i = 0; i < cov.size() / 4; ++i) {
            const float want = ch(cov, i, 3), got = ch(r.frames[0], i, 3);
            head += want > 0.5f;
            mismatched += (want > 0.5f) != (got > 0.5f);
            partial += std::fabs(want - got) > 1.5f / 255;
        }
        std::printf("punch out through kx2-ofxhost (%s): head %d pixels, %d on the other side of 1/2, %d differ "
                    "by more than a step\n",
                    gpu ? "GPU" : "CPU", head, mismatched, partial);
        EXPECT_GT(head, 5000);
        EXPECT_EQ(ch(r.frames[0], 0, 3), 0.f);
        EXPECT_EQ(ch(r.frames[0], at(W - 1, H - 1), 3), 0.f);
        EXPECT_LT(mismatched, head / 200);
    }
}

// Beauty on the Face zone of a front-facing noisy head, in one row order.
void beauty_face_zone(bool y_up) {
    static const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.08f);
    static const std::string plate = Shot::get().write_plates("uv_e2e_front", {ShotPose{}}, atlas);
    const std::vector<std::string> zone = {"beauty_enable=1", "face_enable=1", "face_smoothing=8"};
    std::vector<std::string> on = zone;
    on.insert(on.end(), {"beauty_dark_color=0.3,0.2,0.1", "beauty_light_color=1,1,1", "beauty_hue_tol=100",
                         "beauty_sat_tol=100", "beauty_light_tol=100", "face_skin_detail=100"});
    const std::string rows = y_up ? "_up" : "_down";
    const HostFrames r = render("uv_e2e_beauty" + rows, Render{plate, {ShotPose{}}, on, {}, y_up});
    KX2_RENDER_OK(r);
    // The zone's footprint, drawn by the render itself.
    std::vector<std::string> masks = zone;
    masks.push_back("beauty_debug=Zone Masks");
    const HostFrames m = render("uv_e2e_beauty_masks" + rows, Render{plate, {ShotPose{}}, masks, {}, y_up});
    KX2_RENDER_OK(m);
    const Rgba in = ofxtest::frame(plate, 0).rgba;
    std::vector<uint8_t> inside(static_cast<size_t>(W) * H), core(inside.size());
    int core_px = 0;
    for (size_t i = 0; i < inside.size(); ++i) {
        inside[i] = ch(m.frames[0], i, 0) > 0.f;
        core_px += core[i] = ch(m.frames[0], i, 0) > 0.99f;
    }
    int alpha_changed = 0;
    for (size_t i = 0; i < inside.size(); ++i) alpha_changed += ch(r.frames[0], i, 3) != ch(in, i, 3);
    const Diff d = differing(r.frames[0], in, inside);
    const double before = hf_energy(in, core), after = hf_energy(r.frames[0], core);
    std::printf("beauty face zone through kx2-ofxhost (%s rows): high-frequency energy x%.3f over %d core pixels, "
                "%d changed inside, %d outside\n",
                y_up ? "bottom-up" : "top-down", after / before, core_px, d.inside, d.outside);
    EXPECT_EQ(alpha_changed, 0);
    EXPECT_EQ(d.outside, 0);
    ASSERT_GT(core_px, 500);
    EXPECT_GT(d.inside, 500);
    EXPECT_LT(after, 0.7 * before) << before << " -> " << after;  // 0.63 measured
    // Both row orders see the zone in the same place on the picture.
    static std::vector<uint8_t> first_inside;
    if (first_inside.empty()) {
        first_inside = inside;
    } else {
        int moved = 0;
        for (size_t i = 0; i < inside.size(); ++i) moved += inside[i] != first_inside[i];
        EXPECT_LT(moved, core_px / 100);
    }
}

// The skin of each frame: face centre, tilt of the skin's long axis from the
// vertical (radians) and size (root of the second moments' trace, pixels).
struct SkinMeasures {
    std::vector<double> xs, ys, axes, sizes;
};

SkinMeasures measure_skin(const std::vector<Rgba>& frames) {
    SkinMeasures m;
    for (const Rgba& img : frames) {
        double cx = 0, cy = 0;
        EXPECT_TRUE(kx2test::skin_centre(img.data(), W, H, &cx, &cy));
        double mxx = 0, myy = 0, mxy = 0, sw = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double w = std::max(0.0, ch(img, at(x, y), 0) - 0.5) * ch(img, at(x, y), 3);
                mxx += w * (x - cx) * (x - cx), myy += w * (y - cy) * (y - cy), mxy += w * (x - cx) * (y - cy);
                sw += w;
            }
        m.xs.push_back(cx);
        m.ys.push_back(cy);
        m.axes.push_back(0.5 * std::atan2(2 * mxy, myy - mxx));
        m.sizes.push_back(sw > 0 ? std::sqrt((mxx + myy) / sw) : 0.0);
    }
    return m;
}

std::vector<ShotPose> drifting_shot(int frames) {
    std::vector<ShotPose> poses;
    for (int f = 0; f < frames; ++f) poses.push_back(drifting(f));
    return poses;
}

void stabilise_holds_the_face_centre_in_an_orth_track() {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    const std::vector<ShotPose> poses = drifting_shot(4);
    const std::string plate = Shot::get().write_plates("uv_e2e_orth", poses, atlas);
    using kx2test::spread;
    std::vector<Rgba> plates;
    for (int f = 0; f < 4; ++f) plates.push_back(ofxtest::frame(plate, f).rgba);
    const SkinMeasures p = measure_skin(plates);
    for (bool y_up : {false, true}) {
        SCOPED_TRACE(y_up ? "y-up host" : "y-down host");
        const HostFrames r = render(y_up ? "uv_e2e_stabilise_up" : "uv_e2e_stabilise",
                                    Render{plate, poses, {"stabilize_head=1"}, {}, y_up});
        KX2_RENDER_OK(r);
        ASSERT_EQ(r.frames.size(), 4u);
        const SkinMeasures s = measure_skin(r.frames);
        std::printf("stabilise through kx2-ofxhost (ORTH, %s rows): face-centre spread %.3f x %.3f px, axis %.4f rad "
                    "(plate %.1f x %.1f px, %.4f rad)\n",
                    y_up ? "bottom-up" : "top-down", spread(s.xs), spread(s.ys), spread(s.axes), spread(p.xs),
                    spread(p.ys), spread(p.axes));
        EXPECT_GT(spread(p.xs), 20.0);  // the plate's head moves and rolls
        EXPECT_GT(spread(p.axes), 0.1);
        EXPECT_LT(spread(s.xs), 0.5);
        EXPECT_LT(spread(s.ys), 0.5);
        EXPECT_LT(spread(s.axes), 0.01);
    }
}

// The user's Head Tracking keys steer the warp as they steer the drawn head:
// a Roll key turned by ten degrees at one frame turns that frame's output by
// ten degrees; the same edit on the first frame (the reference) turns every
// other frame the other way; a Scale key raised by a quarter shrinks that
// frame's head to 0.8 of its size. Bottom-up rows, as OpenFX hosts hand them.
void stabilise_follows_the_head_tracking_keys() {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    const std::vector<ShotPose> poses = drifting_shot(4);
    const std::string plate = Shot::get().write_plates("uv_e2e_orth_keys", poses, atlas);
    const auto keyed_roll = [&](int f) {
        const kx2::VezRecord rec = kx2test::shot_record(poses[static_cast<size_t>(f)]);
        double pitch = 0, yaw = 0, roll = 0;
        kx2::pose_override_angles(rec.R.data(), pitch, yaw, roll);
        return roll;
    };
    const auto stabilised = [&](const std::string& tag, const std::vector<std::string>& edits) {
        std::vector<std::string> settings = {"stabilize_head=1"};
        settings.insert(settings.end(), edits.begin(), edits.end());
        const HostFrames r = render(tag, Render{plate, poses, settings, {}, true});
        EXPECT_EQ(r.rc, 0) << r.out.substr(0, 4000);
        EXPECT_EQ(r.frames.size(), 4u);
        return r.frames.size() == 4u ? measure_skin(r.frames) : SkinMeasures{};
    };
    const double ten = 10.0 * 3.14159265358979 / 180.0;
    const SkinMeasures base = stabilised("uv_e2e_stab_keys", {});
    const SkinMeasures at2 = stabilised("uv_e2e_stab_roll2", {"roll@2=" + exact(keyed_roll(2) + 10.0)});
    const SkinMeasures at0 = stabilised("uv_e2e_stab_roll0", {"roll@0=" + exact(keyed_roll(0) + 10.0)});
    // Scale keyed at every frame as the track holds it, then raised at frame 2.
    std::vector<std::string> scale_keys;
    for (int f = 0; f < 4; ++f) {
        const double tz = poses[static_cast<size_t>(f)].tz * (f == 2 ? 1.25 : 1.0);
        scale_keys.push_back("scale@" + std::to_string(f) + "=" + exact(tz));
    }
    const SkinMeasures big = stabilised("uv_e2e_stab_scale2", scale_keys);
    ASSERT_EQ(base.axes.size(), 4u);
    ASSERT_EQ(at2.axes.size(), 4u);
    ASSERT_EQ(at0.axes.size(), 4u);
    ASSERT_EQ(big.sizes.size(), 4u);
    const double turn = at2.axes[2] - base.axes[2];
    std::printf("stabilise key edits through kx2-ofxhost: roll +10 deg at frame 2 turns it %.3f deg; at frame 0 "
                "turns frames 1-3 %.3f / %.3f / %.3f deg; scale x1.25 at frame 2 sizes it x%.4f\n",
                turn * 180 / 3.14159265358979, (at0.axes[1] - base.axes[1]) * 180 / 3.14159265358979,
                (at0.axes[2] - base.axes[2]) * 180 / 3.14159265358979,
                (at0.axes[3] - base.axes[3]) * 180 / 3.14159265358979, big.sizes[2] / base.sizes[2]);
    EXPECT_NEAR(std::fabs(turn), ten, 0.01);
    for (int f : {0, 1, 3}) EXPECT_NEAR(at2.axes[f], base.axes[f], 1e-3) << "frame " << f;
    EXPECT_NEAR(at0.axes[0], base.axes[0], 1e-3);
    for (int f : {1, 2, 3}) EXPECT_NEAR(at0.axes[f] - base.axes[f], -turn, 0.01) << "frame " << f;
    EXPECT_NEAR(big.sizes[2] / base.sizes[2], 0.8, 0.008);
    for (int f : {0, 1, 3}) EXPECT_NEAR(big.sizes[f], base.sizes[f], 1e-3 * base.sizes[f]) << "frame " << f;
}

struct Row {
    const char* name;
    std::function<void()> check;
};

const Row kRows[] = {
    {"UnwrapRecoversTheAtlasOnCpuAndGpu", unwrap_recovers_the_atlas_on_cpu_and_gpu},
    {"AddDeltaChangesOnlyThePaintedFootprint", add_delta_changes_only_the_painted_footprint},
    {"ReplaceWithPunchOutGivesTheHeadMatte", replace_with_punch_out_gives_the_head_matte},
    {"BeautyFaceZoneTopDown", [] { beauty_face_zone(false); }},
    {"BeautyFaceZoneBottomUp", [] { beauty_face_zone(true); }},
    {"StabiliseHoldsTheFaceCentreInAnOrthTrack", stabilise_holds_the_face_centre_in_an_orth_track},
    {"StabiliseFollowsTheHeadTrackingKeys", stabilise_follows_the_head_tracking_keys},
};

class UvStagesE2e : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!Shot::get().ready()) GTEST_SKIP() << "no seamless head fixture";
    }
};

TEST_P(UvStagesE2e, KnownAnswer) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(ThroughTheBundle, UvStagesE2e, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
