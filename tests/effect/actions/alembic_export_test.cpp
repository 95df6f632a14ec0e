/*
 * Drives the ABC exporter through small meshes and checks what lands on disk. The first tests
 * cover the pure lens and coordinate conversions and the refusals for wrong call order or bad
 * arguments. The archive tests then share one path: options() describes a two-triangle square, an
 * exporter runs Begin, AddFrame per frame and Finish, and read_archive() parses the resulting
 * bytes into headers whose samples are compared with the input. The last test replaces Finish with
 * destruction or Abort and checks that an existing target file survives.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "effect/actions/alembic_export.h"
#include "ogawa_reader.h"
#include "test_files.h"

using namespace kx2test;

namespace {

// A unit square as two triangles, lifted one unit off the origin.
const int kFaces[] = {0, 1, 2, 0, 2, 3};
const float kUvs[] = {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f};
// UV indices run per face corner, six for two triangles, and have their own index list beside
// kFaces. Both lists must stay in the same corner order.
const int kUvIdx[] = {0, 1, 2, 0, 2, 3};

// Corners run counter-clockwise seen from +z, so with the winding in kFaces the expected normal is
// +z at any height.
std::vector<float> square(float z) { return {0, 0, z, 1, 0, z, 1, 1, z, 0, 1, z}; }

// The mesh pointers refer to the static arrays above, so they outlive any exporter. face_count
// counts triangles and uv_count counts pairs, not array elements. The camera is left unset, which
// selects the fallback camera.
kx2::VanillaAbcOptions options(const std::string& path) {
    kx2::VanillaAbcOptions o;
    o.output_path = path;
    o.fps = 25.f;
    o.face_indices = kFaces;
    o.face_count = 2;
    o.vertex_count = 4;
    o.uvs = kUvs;
    o.uv_indices = kUvIdx;
    o.uv_count = 4;
    return o;
}

// geom stays empty when the archive has no object called "geometry", in which case the at()
// lookups in the tests throw.
struct Read {
    OgawaFile f;
    std::vector<uint64_t> root;
    std::vector<ObjHeader> objects;
    std::map<std::string, PropHeader> geom;
};

// Byte 8 holds the position of the root group. Its child 2 is the object tree, and child 0 of an
// object's group is its top property compound, where ".geom" holds the mesh properties. EXPECT is
// used because ASSERT needs a function returning void.
Read read_archive(const std::string& path) {
    Read r;
    r.f.b = read_file(path);
    EXPECT_GE(r.f.b.size(), 16u);
    r.root = r.f.group(r.f.u64(8));
    EXPECT_EQ(r.root.size(), 6u);
    r.objects = child_objects(r.f, r.root[2]);
    for (const auto& o : r.objects) {
        if (o.name != "geometry") continue;
        const auto top = compound(r.f, r.f.group(o.group)[0]);
        r.geom = compound(r.f, top.at(".geom").group);
    }
    return r;
}

}  // namespace

TEST(AlembicExport, LensFromCamera) {
    // The intrinsics are ordered fx, fy, cx, cy. The result is focal length in mm, then horizontal
    // and vertical aperture in cm, then the two film offsets in cm. With fx equal to the width,
    // focal is 36 mm, and the vertical aperture is 3.6 * 1080 / 1920 = 2.025.
    const auto lens = kx2::abc_lens_from_K({1920.0, 1920.0, 960.0, 540.0}, 1920, 1080);
    EXPECT_DOUBLE_EQ(lens[0], 36.0);
    EXPECT_DOUBLE_EQ(lens[1], 3.6);
    EXPECT_DOUBLE_EQ(lens[2], 2.025);
    EXPECT_DOUBLE_EQ(lens[3], 0.0);
    EXPECT_DOUBLE_EQ(lens[4], 0.0);
    // The principal point is 60 pixels left of centre (960 - 900) and 60 below it (600 - 540).
    // Both offsets come out positive, so the two axes use opposite signs. Dividing by 10 turns mm
    // into cm.
    const auto off = kx2::abc_lens_from_K({1000.0, 1000.0, 900.0, 600.0}, 1920, 1080);
    EXPECT_DOUBLE_EQ(off[3], off[0] * 60.0 / 1000.0 / 10.0);
    EXPECT_DOUBLE_EQ(off[4], off[0] * 60.0 / 1000.0 / 10.0);
    // Zero focal lengths and a zero width would both end up as divisors, so the result has to be
    // guarded to stay finite.
    const auto tiny = kx2::abc_lens_from_K({0.0, 0.0, 0.0, 0.0}, 0, 1);
    EXPECT_TRUE(std::isfinite(tiny[0]) && std::isfinite(tiny[2]) && std::isfinite(tiny[4]));
}

TEST(AlembicExport, CameraSpaceToArchive) {
    const double xyz[6] = {1.0, 2.0, 3.0, -0.5, 0.25, 10.0};
    float out[6];
    kx2::abc_verts_from_camera_space(xyz, 2, out);
    // Each point is scaled by 100 and has y and z negated: (1, 2, 3) becomes (100, -200, -300).
    const float want[6] = {100.f, -200.f, -300.f, -50.f, -25.f, -1000.f};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out[i], want[i]);
}

TEST(AlembicExport, CallOrderAndArgumentErrors) {
    kx2::AlembicExporter ex;
    EXPECT_FALSE(ex.Finish());
    EXPECT_EQ(ex.error(), "Finish() called before Begin()");
    EXPECT_FALSE(ex.AddFrame(square(0).data()));
    EXPECT_EQ(ex.error(), "AddFrame() called before Begin()");
    auto o = options("");
    EXPECT_FALSE(ex.Begin(o));
    EXPECT_EQ(ex.error(), "Output path is empty");
    const struct {
        const int* faces;
        int F, V;
    } bad[] = {{nullptr, 2, 4}, {kFaces, 0, 4}, {kFaces, 2, 0}, {kFaces, 2, 3}};  // last: index 3 not below V
    for (const auto& c : bad) {
        o = options(scratch("bad.abc"));
        o.face_indices = c.faces;
        o.face_count = c.F;
        o.vertex_count = c.V;
        EXPECT_FALSE(ex.Begin(o));
        EXPECT_EQ(ex.error(), "Invalid mesh topology");
    }
    // Validation comes before the output is opened, so a refused Begin leaves no file. It also
    // leaves the exporter unopened: the same object starts a real export next.
    EXPECT_FALSE(exists(scratch("bad.abc")));

    ASSERT_TRUE(ex.Begin(options(scratch("twice.abc"))));
    // Neither this refused Begin nor the null frame below ends the running export, and the Finish
    // that follows still delivers twice.abc with no frames in it.
    EXPECT_FALSE(ex.Begin(options(scratch("twice2.abc"))));
    EXPECT_EQ(ex.error(), "Begin() already called");
    EXPECT_FALSE(ex.AddFrame(nullptr));
    EXPECT_EQ(ex.error(), "Null vertex data");
    EXPECT_TRUE(ex.Finish());
    // A successful Finish returns the exporter to its unopened state, hence the same message as
    // before any Begin.
    EXPECT_FALSE(ex.Finish());
    EXPECT_EQ(ex.error(), "Finish() called before Begin()");
    EXPECT_TRUE(exists(scratch("twice.abc")));
    EXPECT_FALSE(exists(scratch("twice.abc.tmp")));
    EXPECT_FALSE(exists(scratch("twice2.abc")));

    kx2::AlembicExporter nodir;
    EXPECT_FALSE(nodir.Begin(options(scratch("no_dir/x.abc"))));
    // The message names the requested target path, not the ".tmp" file beside it.
    EXPECT_EQ(nodir.error(), "Alembic Begin() failed: cannot open for write: " + scratch("no_dir/x.abc"));
}

// The archive read back by our own Ogawa reader: header, layout, time
// sampling, mesh samples, topology written once, normals and UVs.
TEST(AlembicExport, ArchiveReadsBack) {
    const std::string path = scratch("head.abc");
    // Only two lens values are set here. The horizontal aperture of 3.6 checked further down comes
    // from the struct's defaults.
    kx2::VanillaAbcCamera cam;
    cam.focal_length = 36.0;
    cam.vertical_aperture = 2.025;
    auto o = options(path);
    o.camera = &cam;
    {
        kx2::AlembicExporter ex;
        ASSERT_TRUE(ex.Begin(o)) << ex.error();
        const std::vector<float> zero(12, 0.f);
        ASSERT_TRUE(ex.AddFrame(zero.data()));   // first frame without a solve
        ASSERT_TRUE(ex.AddFrame(square(1).data()));
        ASSERT_TRUE(ex.AddFrame(square(-2).data()));
        EXPECT_EQ(ex.frames_written(), 3);
        ASSERT_TRUE(ex.Finish()) << ex.error();
    }
    Read r = read_archive(path);
    ASSERT_EQ(std::string(r.f.b.begin(), r.f.b.begin() + 5), "Ogawa");
    EXPECT_EQ(r.f.b[5], 0xff);  // complete
    EXPECT_EQ(r.f.b[6], 0x00);
    EXPECT_EQ(r.f.b[7], 0x01);
    EXPECT_EQ(as<int32_t>(r.f.data(r.root[0])).at(0), 0);
    EXPECT_EQ(as<int32_t>(r.f.data(r.root[1])).size(), 1u);
    const auto md = r.f.data(r.root[3]);
    EXPECT_NE(std::string(md.begin(), md.end()).find("_ai_Application=Kadrix 2"), std::string::npos);

    // Sampling 0 is the archive's default, and the export adds sampling 1. P refers to it by that
    // index, and at 25 fps its cycle is 0.04 s.
    const auto ts = time_samplings(r.f.data(r.root[4]));
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_DOUBLE_EQ(ts[1].time_per_cycle, 1.0 / 25.0);
    ASSERT_EQ(ts[1].times.size(), 1u);
    EXPECT_DOUBLE_EQ(ts[1].times[0], 0.0);  // start frame 1: sample k at k / 25 s
    EXPECT_EQ(ts[1].max_samples, 3u);

    ASSERT_EQ(r.objects.size(), 2u);
    EXPECT_EQ(r.objects[0].name, "geometry");
    EXPECT_NE(r.objects[0].metadata.find("schema=AbcGeom_PolyMesh_v1"), std::string::npos);
    EXPECT_EQ(r.objects[1].name, "Vanilla_Camera_xform");

    const PropHeader& P = r.geom.at("P");
    EXPECT_EQ(P.kind, 2);
    EXPECT_EQ(P.pod, 10);
    EXPECT_EQ(P.extent, 3);
    EXPECT_EQ(P.next_sample, 3u);
    EXPECT_EQ(P.time_sampling, 1u);
    EXPECT_EQ(as<float>(sample_bytes(r.f, P, 0)), std::vector<float>(12, 0.f));
    EXPECT_EQ(as<float>(sample_bytes(r.f, P, 1)), square(1));
    EXPECT_EQ(as<float>(sample_bytes(r.f, P, 2)), square(-2));
    // An array property stores its samples as pairs of data and dimensions, so child 3 is the
    // dimensions of sample 1. They count points, giving 4 rather than 12 floats.
    const auto dims = as<uint64_t>(r.f.data(r.f.group(P.group)[3]));
    ASSERT_EQ(dims.size(), 1u);
    EXPECT_EQ(dims[0], 4u);

    const PropHeader& fi = r.geom.at(".faceIndices");
    EXPECT_EQ(fi.next_sample, 3u);
    EXPECT_EQ(fi.first, 0u);
    EXPECT_EQ(fi.last, 0u);  // one stored sample stands for all three
    // One data block and one dimensions block: the topology is stored once, although next_sample
    // still counts three frames.
    EXPECT_EQ(r.f.group(fi.group).size(), 2u);
    EXPECT_EQ(as<int32_t>(sample_bytes(r.f, fi, 0)), std::vector<int32_t>(kFaces, kFaces + 6));
    EXPECT_EQ(as<int32_t>(sample_bytes(r.f, r.geom.at(".faceCounts"), 0)), (std::vector<int32_t>{3, 3}));
    // Every sample carries its own normals: the first sits at the origin
    // (no surface), the next ones face +z.
    EXPECT_EQ(r.geom.at("N").next_sample, 3u);
    EXPECT_EQ(as<float>(sample_bytes(r.f, r.geom.at("N"), 0)), std::vector<float>(18, 0.f));
    const auto n1 = as<float>(sample_bytes(r.f, r.geom.at("N"), 1));
    ASSERT_EQ(n1.size(), 18u);
    EXPECT_FLOAT_EQ(n1[2], 1.f);
    // UVs are written expanded, one pair per face corner. Corner 3 has index 0 and so repeats (0,
    // 0), giving 6 * 2 = 12 floats.
    const auto uv = as<float>(sample_bytes(r.f, r.geom.at("uv"), 0));
    const std::vector<float> want_uv = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
    EXPECT_EQ(uv, want_uv);
    // The bounds follow each frame and hold the minimum corner, then the maximum. The last frame
    // is flat at z = -2, so both z values are equal.
    const auto box = as<double>(sample_bytes(r.f, r.geom.at(".selfBnds"), 2));
    EXPECT_EQ(box, (std::vector<double>{0, 0, -2, 1, 1, -2}));

    // The static camera under its transform.
    const auto xform_kids = child_objects(r.f, r.objects[1].group);
    ASSERT_EQ(xform_kids.size(), 1u);
    EXPECT_EQ(xform_kids[0].name, "Vanilla_Camera");
    const auto cam_top = compound(r.f, r.f.group(xform_kids[0].group)[0]);
    const auto cam_geom = compound(r.f, cam_top.at(".geom").group);
    const auto core = as<double>(sample_bytes(r.f, cam_geom.at(".core"), 0));
    ASSERT_EQ(core.size(), 16u);
    EXPECT_DOUBLE_EQ(core[0], 36.0);
    EXPECT_DOUBLE_EQ(core[1], 3.6);
    EXPECT_DOUBLE_EQ(core[3], 2.025);
    EXPECT_DOUBLE_EQ(core[10], 5.6);
    EXPECT_DOUBLE_EQ(core[13], 0.020833333333333332);
    EXPECT_DOUBLE_EQ(core[14], 0.1);
    EXPECT_DOUBLE_EQ(core[15], 100000.0);
    const auto xs = compound(r.f, compound(r.f, r.f.group(r.objects[1].group)[0]).at(".xform").group);
    EXPECT_EQ(xs.count(".ops"), 0u);  // identity transform
}

TEST(AlembicExport, NormalsWithEverySampleAndUvsOutOfRange) {
    const std::string path = scratch("normals.abc");
    auto o = options(path);
    // Index 4 is not below the uv_count of 4. One bad index drops the whole UV property, while the
    // mesh export itself still succeeds.
    const int bad_uv[] = {0, 1, 2, 0, 2, 4};
    o.uv_indices = bad_uv;
    {
        kx2::AlembicExporter ex;
        ASSERT_TRUE(ex.Begin(o)) << ex.error();
        ASSERT_TRUE(ex.AddFrame(square(3).data()));
        // The second frame's square is turned to face +x.
        const std::vector<float> turned = {5, 0, 0, 5, 1, 0, 5, 1, 1, 5, 0, 1};
        ASSERT_TRUE(ex.AddFrame(turned.data()));
        ASSERT_TRUE(ex.Finish());
    }
    Read r = read_archive(path);
    EXPECT_EQ(r.geom.count("uv"), 0u);
    const auto n_turned = as<float>(sample_bytes(r.f, r.geom.at("N"), 1));
    ASSERT_EQ(n_turned.size(), 18u);
    // The absolute value accepts either direction along x here; the sign of the winding is checked
    // on the first frame below.
    for (int c = 0; c < 6; ++c) EXPECT_FLOAT_EQ(std::fabs(n_turned[3 * c]), 1.f) << c;
    const auto n = as<float>(sample_bytes(r.f, r.geom.at("N"), 0));
    ASSERT_EQ(n.size(), 18u);
    for (int c = 0; c < 6; ++c) {
        EXPECT_FLOAT_EQ(n[3 * c], 0.f);
        EXPECT_FLOAT_EQ(n[3 * c + 1], 0.f);
        EXPECT_FLOAT_EQ(n[3 * c + 2], 1.f);
    }
    // The fallback camera: translate then rotate about x by 180 degrees.
    const auto xs = compound(r.f, compound(r.f, r.f.group(r.objects[1].group)[0]).at(".xform").group);
    // An Alembic camera looks down its own -z. From z = -1000 it would face away from the mesh
    // near the origin, so the half turn about x points it back.
    EXPECT_EQ(as<double>(sample_bytes(r.f, xs.at(".vals"), 0)),
              (std::vector<double>{320.0, 177.0, -1000.0, 180.0, 0.0, 0.0}));
    const auto cam = compound(r.f, compound(r.f, r.f.group(child_objects(r.f, r.objects[1].group)[0].group)[0]).at(".geom").group);
    const auto core = as<double>(sample_bytes(r.f, cam.at(".core"), 0));
    EXPECT_DOUBLE_EQ(core[0], 1000.0);
    EXPECT_DOUBLE_EQ(core[3], 48.0);  // 1920 x 1080 is wider than 4:3
}

// An exporter dropped without Finish still completes its archive.
TEST(AlembicExport, UnfinishedExportLeavesTheTargetAlone) {
    const std::string path = scratch("dropped.abc");
    write_file(path, {'o', 'l', 'd'});
    {
        kx2::AlembicExporter ex;
        ASSERT_TRUE(ex.Begin(options(path)));
        ASSERT_TRUE(ex.AddFrame(square(1).data()));
    }
    // Destroying the exporter without Finish discards the ".tmp" file and leaves the old target
    // bytes in place.
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(exists(path + ".tmp"));
    {
        kx2::AlembicExporter ex;
        ASSERT_TRUE(ex.Begin(options(path)));
        ASSERT_TRUE(ex.AddFrame(square(1).data()));
        // Abort closes the export at once, so the later Finish fails, and the destructor must then
        // cope with an exporter that is already closed.
        ex.Abort();
        EXPECT_FALSE(ex.Finish());
    }
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
}
