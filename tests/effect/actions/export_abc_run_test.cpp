// Export ABC over a fake analysis context and the synthetic head model.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "effect/actions/alembic_export.h"
#include "effect/records/vez_records.h"
#include "effect/render/render_pose.h"
#include "log_capture.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "ogawa_reader.h"
#include "solve/projection.h"
#include "src/memory_analysis_context.h"

using namespace kx2test;

namespace {

// The function-local static loads the model once per process and also remembers a failure, so
// later calls return the first result. Without KX2_FIXTURE_DIR it returns false, and the tests
// that assert on it fail. The mutex guards the global model during the load.
bool load_model_once() {
    static const bool ok = [] {
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        if (!dir) return false;
        std::lock_guard<std::mutex> lock(kx2::g_vez_model_mu);
        return kx2::g_vez_model.load(std::string(dir) + "/vez_head.npz");
    }();
    return ok;
}

std::vector<uint8_t> record_bytes(const kx2::VezRecord& r) { return kx2::encode_vez_record(r); }

// Builds the 40-byte camera record: the tag in bytes 0 to 3, four zero bytes, then fx, fy, cx and
// cy as doubles from byte 8.
std::vector<uint8_t> camera(uint32_t tag, double fx, double fy, double cx, double cy) {
    std::vector<uint8_t> b(40, 0);
    std::memcpy(b.data(), &tag, 4);
    const double k[4] = {fx, fy, cx, cy};
    std::memcpy(b.data() + 8, k, 32);
    return b;
}

// R is a row-major rotation about y. One expression and one joint value are non-zero, so a mesh
// that ignored either would differ from the expected positions.
kx2::VezRecord pose(double tz, double yaw_rad) {
    kx2::VezRecord r;
    const double c = std::cos(yaw_rad), s = std::sin(yaw_rad);
    r.R = {c, 0, s, 0, 1, 0, -s, 0, c};
    r.t = {0.01, -0.02, tz};
    r.expression[3] = 0.5;
    r.joints[4] = 0.1;
    return r;
}

// The save_path callback captures this, so an AbcRun must not be copied or moved once built. The
// context gets n frames with empty data at 25 fps and no records until a test adds them.
struct AbcRun {
    hostweave::MemoryAnalysisContext ctx;
    kx2::ExportAbcServices services;
    std::string path;
    explicit AbcRun(int n, const std::string& name)
        : ctx(1920, 1080, std::vector<std::vector<uint8_t>>(static_cast<size_t>(n)), 25.0), path(scratch(name)) {
        services.model_ready = [] { return load_model_once(); };
        services.save_path = [this] { return path; };
    }
};

// Recomputes the mesh with the same model and conversion functions as the export, which lets the
// tests compare floats exactly. The 253 identity values are zero because these tests supply no
// identity record.
std::vector<float> expected_positions(const kx2::VezRecord& r) {
    const auto cam = kx2::vez_camera_verts(kx2::g_vez_model, r, std::vector<double>(253, 0.0), false, nullptr, nullptr);
    EXPECT_EQ(cam.rows(), kx2::kVezVerts);
    std::vector<double> xyz(static_cast<size_t>(cam.rows()) * 3);
    for (Eigen::Index i = 0; i < cam.rows(); ++i)
        for (int c = 0; c < 3; ++c) xyz[static_cast<size_t>(i) * 3 + c] = cam(i, c);
    std::vector<float> out(xyz.size());
    kx2::abc_verts_from_camera_space(xyz.data(), static_cast<int>(xyz.size() / 3), out.data());
    return out;
}

// Relies on the mesh being the first object in the archive, with the camera transform after it.
std::map<std::string, PropHeader> mesh_props(const OgawaFile& f) {
    const auto root = f.group(f.u64(8));
    const auto objects = child_objects(f, root[2]);
    const auto top = compound(f, f.group(objects.at(0).group)[0]);
    return compound(f, top.at(".geom").group);
}

}  // namespace

TEST(ExportAbcRun, PerspectiveClipWithAGap) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    AbcRun run(3, "run_persp.abc");
    const kx2::VezRecord a = pose(0.6, 0.2), b = pose(0.7, -0.1);
    run.ctx.records["vez_data"][0] = record_bytes(a);
    run.ctx.records["vez_data"][2] = record_bytes(b);
    // The camera is stored on frame 0 only and serves the whole clip.
    run.ctx.records["vez_track_k"][0] = camera(0x53484F54u, 1500, 1500, 960, 540);
    kx2::run_export_abc(run.ctx, run.services);
    EXPECT_TRUE(log.has("Export ABC: 2/3 frames -> " + run.path)) << log.text();

    OgawaFile f;
    f.b = read_file(run.path);
    ASSERT_GT(f.b.size(), 16u);
    EXPECT_EQ(f.b[5], 0xff);
    const auto geom = mesh_props(f);
    const PropHeader& P = geom.at("P");
    EXPECT_EQ(P.next_sample, 3u);
    EXPECT_EQ(as<float>(sample_bytes(f, P, 0)), expected_positions(a));
    // Frame 1 has no record, yet it still gets a sample, with all 17821 vertices at the origin.
    // Leaving it out would move frame 2 onto frame 1's time.
    EXPECT_EQ(as<float>(sample_bytes(f, P, 1)), std::vector<float>(17821 * 3, 0.f));
    EXPECT_EQ(as<float>(sample_bytes(f, P, 2)), expected_positions(b));

    const auto& tri = kx2::g_vez_model.triangles;
    const auto idx = as<int32_t>(sample_bytes(f, geom.at(".faceIndices"), 0));
    ASSERT_EQ(idx.size(), static_cast<size_t>(tri.rows() * 3));
    for (Eigen::Index t = 0; t < tri.rows(); t += 97)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(idx[3 * t + c], tri(t, c));
    const auto uv = as<float>(sample_bytes(f, geom.at("uv"), 0));
    ASSERT_EQ(uv.size(), static_cast<size_t>(tri.rows() * 6));
    // uv[2] is the u of the second corner of triangle 0. With six floats per triangle, that is row
    // 1 of a table holding one row per corner.
    EXPECT_EQ(uv[2], kx2::g_vez_model.triangle_uvs(1, 0));

    const auto ts = time_samplings(f.data(f.group(f.u64(8))[4]));
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_DOUBLE_EQ(ts[1].time_per_cycle, 1.0 / 25.0);
}

TEST(ExportAbcRun, OrthographicTrackUsesTheDefaultCamera) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    AbcRun run(1, "run_ortho.abc");
    kx2::VezRecord r = pose(0.0, 0.1);
    r.t = {900.0, 600.0, 2500.0};  // u, v in pixels and the weak-perspective scale
    run.ctx.records["vez_data"][0] = record_bytes(r);
    // The orthographic tag arrives with zero intrinsics, so the expected positions have to come
    // from the default camera alone.
    run.ctx.records["vez_track_k"][0] = camera(0x4F525448u, 0, 0, 0, 0);
    kx2::run_export_abc(run.ctx, run.services);
    const kx2::CameraK K = kx2::default_track_camera(1920, 1080, 1.f);
    // The weak-perspective scale is passed before u and v, while r.t stores them as u, v, scale.
    // Only the translation is converted; rotation, expression and joints carry over unchanged.
    const Eigen::Vector3d t = kx2::weak_persp_to_perspective_t(K, 2500.0, 900.0, 600.0);
    kx2::VezRecord persp = r;
    persp.t = {t.x(), t.y(), t.z()};
    OgawaFile f;
    f.b = read_file(run.path);
    EXPECT_EQ(as<float>(sample_bytes(f, mesh_props(f).at("P"), 0)), expected_positions(persp));
    EXPECT_TRUE(log.has("Export ABC: 1/1 frames"));
}

TEST(ExportAbcRun, RefusalsAndCancel) {
    {
        LogCapture log;
        AbcRun run(2, "run_cancel.abc");
        // An empty path means the dialog was cancelled. The run then ends silently, without any
        // "Export ABC" line in the log.
        run.services.save_path = [] { return std::string(); };
        kx2::run_export_abc(run.ctx, run.services);
        EXPECT_FALSE(exists(run.path));
        EXPECT_EQ(log.text().find("Export ABC"), std::string::npos);
    }
    {
        LogCapture log;
        AbcRun run(0, "run_empty.abc");
        kx2::run_export_abc(run.ctx, run.services);
        EXPECT_TRUE(log.has("Export ABC: no frames"));
    }
    {
        LogCapture log;
        AbcRun run(2, "run_nomodel.abc");
        run.services.model_ready = [] { return false; };
        kx2::run_export_abc(run.ctx, run.services);
        EXPECT_TRUE(log.has("Export ABC: VEZ model not loaded"));
        EXPECT_FALSE(exists(run.path));
    }
    {
        // A stop from the progress dialog leaves the user's file as it was.
        LogCapture log;
        AbcRun run(4, "run_stop.abc");
        write_file(run.path, {'o', 'l', 'd'});
        for (int k = 0; k < 4; ++k) run.ctx.records["vez_data"][k] = record_bytes(pose(0.6, 0.0));
        // Returning false from the hook requests the stop, here once the reported fraction reaches
        // 0.4.
        run.ctx.progress_hook = [](double fr) { return fr < 0.4; };
        kx2::run_export_abc(run.ctx, run.services);
        EXPECT_TRUE(log.has("Export ABC: cancelled - nothing written"));
        EXPECT_EQ(read_file(run.path), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_FALSE(exists(run.path + ".tmp"));
    }
}

TEST(ExportAbcRun, CameraWithoutAFocalLengthGetsTheDefault) {
    ASSERT_TRUE(load_model_once());
    // NaN needs its own pass because every ordered comparison with it is false: a plain test such
    // as fx <= 0 catches zero but lets NaN through.
    for (double fx : {0.0, std::nan("")}) {
        LogCapture log;
        AbcRun run(1, "run_default_cam.abc");
        run.ctx.records["vez_data"][0] = record_bytes(pose(0.6, 0.0));
        run.ctx.records["vez_track_k"][0] = camera(0x53484F54u, fx, 1500, 960, 540);
        kx2::run_export_abc(run.ctx, run.services);
        OgawaFile f;
        f.b = read_file(run.path);
        const auto root = f.group(f.u64(8));
        const auto objects = child_objects(f, root[2]);
        const auto cam_obj = child_objects(f, objects.at(1).group).at(0);
        const auto cam = compound(f, compound(f, f.group(cam_obj.group)[0]).at(".geom").group);
        const auto core = as<double>(sample_bytes(f, cam.at(".core"), 0));
        EXPECT_DOUBLE_EQ(core[0], 36.0) << fx;   // focal of fx = 1920 on a 1920-pixel plate
        // 3.6 * 1080 / 1920, the vertical aperture of the default camera.
        EXPECT_DOUBLE_EQ(core[3], 2.025) << fx;
        EXPECT_DOUBLE_EQ(core[4], 0.0) << fx;
    }
}

TEST(ExportAbcRun, AFrameThatCannotBeWrittenFailsTheWholeExport) {
    // The model must be loaded before the fork: the child inherits it in memory, which is why its
    // model_ready can simply return true.
    ASSERT_TRUE(load_model_once());
    const std::string path = scratch("run_full_disk.abc");
    write_file(path, {'o', 'l', 'd'});
    // A child whose files may not grow past 300 kB: the disk fills up after
    // the first frame or so.
    const pid_t pid = ::fork();
    // The size limit applies to a whole process, so a child takes it and the test runner keeps its
    // own. The child leaves through _exit, which skips the runner's exit handlers.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child, so the exporter's own failure path runs.
        const struct rlimit lim = {300000, 300000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        hostweave::MemoryAnalysisContext ctx(1920, 1080, std::vector<std::vector<uint8_t>>(6), 25.0);
        // Positions alone take 17821 * 12 = 213852 bytes per frame, so a second frame already
        // passes 300000.
        for (int k = 0; k < 6; ++k) ctx.records["vez_data"][k] = record_bytes(pose(0.6, 0.01 * k));
        kx2::ExportAbcServices s;
        s.model_ready = [] { return true; };
        s.save_path = [&] { return path; };
        kx2::run_export_abc(ctx, s);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child has to exit normally: a failed write must end the export without a crash.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'o', 'l', 'd'}));  // never replaced by a short archive
    EXPECT_FALSE(exists(path + ".tmp"));
}
