/*
 * Turns each tracked frame into posed head vertices and writes them, with fixed topology, optional
 * UVs and one still camera, to an Alembic archive. run_export_abc gathers the path, lens and mesh,
 * then drives an AlembicExporter: Begin builds the archive's tree and writes the camera, AddFrame
 * appends one sample per clip frame, and Finish publishes the file. Abort, or destroying the
 * exporter before Finish, drops the partly written file. Between Begin and Finish the state sits
 * in Impl, and a call that returns false leaves its reason in error().
 */
#include "effect/actions/alembic_export.h"

#include "effect/render/render_pose.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "effect/actions/alembic_ogawa_writer.h"
#include "effect/records/vez_records.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "solve/projection.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"

namespace kx2 {

using ogawa::Pod;
using ogawa::PropertyKind;

namespace {

// The part after the colon in an object's metadata names the compound property that holds the
// schema, so it has to match the .geom and .xform names Begin gives those properties. Readers
// recognise the schemas by these strings.
const char* const kMeshObjectMeta = "schema=AbcGeom_PolyMesh_v1;schemaObjTitle=AbcGeom_PolyMesh_v1:.geom";
const char* const kMeshSchemaMeta = "schema=AbcGeom_PolyMesh_v1;schemaBaseType=AbcGeom_GeomBase_v1";
const char* const kXformObjectMeta = "schema=AbcGeom_Xform_v3;schemaObjTitle=AbcGeom_Xform_v3:.xform";
const char* const kXformSchemaMeta = "schema=AbcGeom_Xform_v3";
const char* const kCameraObjectMeta = "schema=AbcGeom_Camera_v1;schemaObjTitle=AbcGeom_Camera_v1:.geom";
const char* const kCameraSchemaMeta = "schema=AbcGeom_Camera_v1";
const char* const kArchiveMeta = "_ai_Application=Kadrix 2;_ai_Description=Tracked head and solve camera";

// Transform operation codes: kind in the high nibble, hint in the low one.
constexpr uint8_t kOpTranslate = 1 << 4;
constexpr uint8_t kOpRotateX = 4 << 4;
constexpr uint8_t kOpRotateY = 5 << 4;
constexpr uint8_t kOpRotateZ = 6 << 4;

}  // namespace

// The property pointers reach into the archive's tree, which owns the nodes. They are set after
// archive.open, because open starts a new tree, and uvs stays null unless has_uvs is set.
struct AlembicExporter::Impl {
    ogawa::Archive archive;
    ogawa::Property* self_bounds = nullptr;
    ogawa::Property* positions = nullptr;
    ogawa::Property* face_indices = nullptr;
    ogawa::Property* face_counts = nullptr;
    ogawa::Property* normals = nullptr;
    ogawa::Property* uvs = nullptr;
    // Copies of the corner indices and of the corner count per face, written with the first frame.
    // Two triangles give six entries here and 3, 3 in size_list.
    std::vector<int32_t> index_list;
    std::vector<int32_t> size_list;
    std::vector<float> fv_uvs;
    bool has_uvs = false;
    int k = 3;
    // Borrowed, not copied: AddFrame reads the corners through this pointer for each frame's
    // normals, so the array has to live until the last AddFrame.
    const int* caller_faces = nullptr;

    // An export that fails or is given up halfway ends here, and its temporary file goes with it.
    // After Finish the archive is already closed and nothing is left to do.
    ~Impl() {
        if (archive.is_open()) archive.abandon();
    }
};

// Both are defined here because unique_ptr needs the complete Impl to delete it, and the header
// only declares that type.
AlembicExporter::AlembicExporter() = default;
AlembicExporter::~AlembicExporter() = default;

// Checks path and topology before anything is opened. Each failure after Impl is made resets it,
// and begun_ turns true only at the very end, so a failed Begin can be tried again with other
// options.
bool AlembicExporter::Begin(const VanillaAbcOptions& o) {
    if (begun_) {
        error_ = "Begin() already called";
        return false;
    }
    if (o.output_path.empty()) {
        error_ = "Output path is empty";
        return false;
    }
    // The product is taken in 64 bits so that it cannot wrap before the comparison: 1,000,000,000
    // faces of 3 corners make 3,000,000,000, which is over the int32 limit and refused.
    if (!o.face_indices || o.face_count <= 0 || o.vertex_count <= 0 || o.vertices_per_face < 3 ||
        static_cast<int64_t>(o.face_count) * o.vertices_per_face > std::numeric_limits<int32_t>::max()) {
        error_ = "Invalid mesh topology";
        return false;
    }
    // A face corner outside the vertex list would make the archive unreadable.
    const int64_t corners = static_cast<int64_t>(o.face_count) * o.vertices_per_face;
    for (int64_t c = 0; c < corners; ++c) {
        if (o.face_indices[c] < 0 || o.face_indices[c] >= o.vertex_count) {
            error_ = "Invalid mesh topology";
            return false;
        }
    }
    vertex_count_ = o.vertex_count;
    face_count_ = o.face_count;
    frames_ = 0;
    impl_ = std::make_unique<Impl>();
    Impl& m = *impl_;
    m.k = o.vertices_per_face;
    m.caller_faces = o.face_indices;

    // The negated test also refuses NaN, which fails every comparison. Infinity passes it and is
    // caught by isfinite; it would give a frame time of zero.
    if (!(o.fps > 0.f) || !std::isfinite(o.fps)) {
        error_ = "Alembic Begin() failed: frame rate is not positive";
        impl_.reset();
        return false;
    }
    if (!m.archive.open(o.output_path, kArchiveMeta)) {
        error_ = "Alembic Begin() failed: " + m.archive.error();
        impl_.reset();
        return false;
    }
    // Frame 1 lies at time 0. At 24 fps a start_frame of 25 puts the first sample at 24 / 24 = 1
    // second, and each further sample follows 1/24 second later.
    const double tpc = 1.0 / static_cast<double>(o.fps);
    const uint32_t ts = m.archive.add_uniform_time_sampling(tpc, (o.start_frame - 1) * tpc);

    ogawa::Object* mesh = m.archive.top().add("geometry", kMeshObjectMeta);
    ogawa::Property* geom = mesh->props.add(".geom", PropertyKind::Compound, Pod::Float64, 1, kMeshSchemaMeta, 0);
    // The mesh properties share the sampling ts, so a sample index means the same moment in each
    // of them. AddFrame has to advance them all by one to keep that true.
    m.self_bounds = geom->add(".selfBnds", PropertyKind::Scalar, Pod::Float64, 6, "interpretation=box", ts);
    m.positions = geom->add("P", PropertyKind::Array, Pod::Float32, 3, "geoScope=vtx;interpretation=point", ts);
    m.face_indices = geom->add(".faceIndices", PropertyKind::Array, Pod::Int32, 1, "", ts);
    m.face_counts = geom->add(".faceCounts", PropertyKind::Array, Pod::Int32, 1, "", ts);
    m.normals = geom->add("N", PropertyKind::Array, Pod::Float32, 3,
                          "geoScope=fvr;interpretation=normal;isGeomParam=true;podExtent=3;podName=float32_t", ts);

    m.index_list.assign(o.face_indices, o.face_indices + corners);
    m.size_list.assign(static_cast<size_t>(o.face_count), m.k);

    // UVs are optional: one index out of range drops them all and the mesh is exported without a
    // uv property, whereas a bad face index makes Begin fail.
    if (o.uvs && o.uv_indices && o.uv_count > 0) {
        bool ok = true;
        for (int64_t c = 0; c < corners && ok; ++c) ok = o.uv_indices[c] >= 0 && o.uv_indices[c] < o.uv_count;
        if (ok) {
            m.fv_uvs.resize(static_cast<size_t>(corners) * 2);
            // Unrolls the indexed UVs to one pair per corner, so no index array has to be stored.
            // If corner 4 has index 7, uvs[14] and uvs[15] go to fv_uvs[8] and fv_uvs[9].
            for (int64_t c = 0; c < corners; ++c) {
                m.fv_uvs[2 * c] = o.uvs[2 * o.uv_indices[c]];
                m.fv_uvs[2 * c + 1] = o.uvs[2 * o.uv_indices[c] + 1];
            }
            m.has_uvs = true;
            m.uvs = geom->add("uv", PropertyKind::Array, Pod::Float32, 2,
                              "geoScope=fvr;interpretation=vector;isGeomParam=true;podExtent=2;podName=float32_t", ts);
        }
    }

    // The camera, written once: it does not move.
    ogawa::Object* xform = m.archive.top().add("Vanilla_Camera_xform", kXformObjectMeta);
    // With a caller's camera this transform gets no .ops and so stays the identity. That fits
    // vertices given in camera space, where the camera sits at the origin.
    ogawa::Property* xs = xform->props.add(".xform", PropertyKind::Compound, Pod::Float64, 1, kXformSchemaMeta, 0);
    const uint8_t inherits = 1;
    m.archive.scalar_sample(*xs->add(".inherits", PropertyKind::Scalar, Pod::Bool, 1, "", ts), &inherits);
    ogawa::Object* cam = xform->add("Vanilla_Camera", kCameraObjectMeta);
    ogawa::Property* cs = cam->props.add(".geom", PropertyKind::Compound, Pod::Float64, 1, kCameraSchemaMeta, 0);
    ogawa::Property* core = cs->add(".core", PropertyKind::Scalar, Pod::Float64, 16, "", ts);

    double values[16];
    // focal, h aperture, h film offset, v aperture, v film offset, lens
    // squeeze, overscan left, right, top, bottom, f-stop, focus distance,
    // shutter open, shutter close, near, far.
    auto fill = [&](double focal, double hap, double hoff, double vap, double voff, double nearc, double farc) {
        const double v[16] = {focal, hap, hoff, vap, voff, 1.0, 0.0, 0.0, 0.0, 0.0,
                              5.6,   5.0, 0.0,  1.0 / 48.0, nearc, farc};
        std::memcpy(values, v, sizeof values);
    };
    if (o.camera) {
        const VanillaAbcCamera& c = *o.camera;
        fill(c.focal_length, c.horizontal_aperture, c.horizontal_film_offset, c.vertical_aperture,
             c.vertical_film_offset, c.near_clip, c.far_clip);
    } else {
        // The fallback aperture follows the plate's shape. A 1920 x 1080 plate gives r = 0.5625,
        // so Y is 480, q is 0, the vertical aperture 48 and its offset 0. A square plate gives Y =
        // 640 and an aperture of 64. The two cases for Y meet at 4:3, where 640 * 0.75 is also
        // 480.
        double Y = 480.0, q = 0.0;
        if (o.width > 0 && o.height > 0) {
            const double r = static_cast<double>(o.height) / o.width;
            Y = static_cast<double>(o.width) / o.height > 4.0 / 3.0 ? 480.0 : 640.0 * r;
            const double d = r - 0.5625;
            q = -0.0695 * d * d - 0.979 * d;
        }
        fill(1000.0, 64.0, 0.0, Y / 10.0, Y * q / 20.0, 2.0, 10000.0);
        // The operations take their numbers from vals in order: three for the translation, then
        // one angle in degrees for each rotation, six in all. Adding or moving an operation means
        // changing vals and its extent too.
        const uint8_t ops[4] = {kOpTranslate, kOpRotateX, kOpRotateY, kOpRotateZ};
        const double vals[6] = {320.0, 177.0, -1000.0, 180.0, 0.0, 0.0};
        m.archive.scalar_sample(*xs->add(".ops", PropertyKind::Scalar, Pod::Uint8, 4, "", ts), ops);
        m.archive.scalar_sample(*xs->add(".vals", PropertyKind::Scalar, Pod::Float64, 6, "", ts), vals);
    }
    m.archive.scalar_sample(*core, values);
    // The results of the single samples above are not looked at because the stream remembers its
    // first failed write. This one check covers them all.
    if (!m.archive.is_open() || !m.archive.error().empty()) {
        error_ = "Alembic Begin() failed: " + m.archive.error();
        impl_.reset();
        return false;
    }
    begun_ = true;
    return true;
}

// Writes one sample of each mesh property. Bounds, positions and normals are new every time, while
// topology and UVs are stored once and then only counted. When it returns false, part of the frame
// may already be in the archive and frames_ has not moved, so the caller has to give the export
// up.
bool AlembicExporter::AddFrame(const float* p) {
    if (!begun_ || !impl_ || !impl_->positions) {
        error_ = "AddFrame() called before Begin()";
        return false;
    }
    if (!p) {
        error_ = "Null vertex data";
        return false;
    }
    Impl& m = *impl_;
    ogawa::Archive& a = m.archive;
    double box[6] = {0, 0, 0, 0, 0, 0};
    bool any = false;
    for (int v = 0; v < vertex_count_; ++v) {
        for (int c = 0; c < 3; ++c) {
            const double x = p[3 * v + c];
            // A coordinate that is not finite does not widen the box.
            if (!std::isfinite(x)) continue;
            if (!any || x < box[c]) box[c] = x;
            if (!any || x > box[3 + c]) box[3 + c] = x;
        }
        any = true;
    }
    bool ok = a.scalar_sample(*m.self_bounds, box);
    // The call stands to the left of && so that it runs even when an earlier one failed; ok only
    // collects the results.
    ok = a.array_sample(*m.positions, p, static_cast<uint64_t>(vertex_count_)) && ok;
    // Flat normals of this frame's surface, one per face corner: a moving
    // head turns its faces, so every sample carries its own.
    std::vector<float> n(m.index_list.size() * 3, 0.f);
    for (int f = 0; f < face_count_; ++f) {
        const int* c = m.caller_faces + static_cast<size_t>(f) * m.k;
        const float* A = p + 3 * c[0];
        const float* B = p + 3 * c[1];
        const float* C = p + 3 * c[2];
        // The face normal is the cross product of two edges from the first corner: (0,0,0),
        // (1,0,0), (0,1,0) gives (0,0,1). Faces with more than three corners use just their first
        // three.
        const double u[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
        const double w[3] = {C[0] - A[0], C[1] - A[1], C[2] - A[2]};
        double N[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double len = std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
        // A face without area has no direction, and dividing by its length would give NaN. Frames
        // filled with zeros take this path for every face and store zero normals.
        if (len > 1e-12)
            for (double& x : N) x /= len;
        // Normals follow the order of index_list: for triangles, corner 1 of face 2 is entry 7 and
        // fills n[21] to n[23].
        for (int k = 0; k < m.k; ++k)
            for (int d = 0; d < 3; ++d) n[(static_cast<size_t>(f) * m.k + k) * 3 + d] = static_cast<float>(N[d]);
    }
    ok = a.array_sample(*m.normals, n.data(), m.index_list.size()) && ok;
    if (frames_ == 0) {
        ok = a.array_sample(*m.face_indices, m.index_list.data(), m.index_list.size()) && ok;
        ok = a.array_sample(*m.face_counts, m.size_list.data(), m.size_list.size()) && ok;
        if (m.has_uvs) ok = a.array_sample(*m.uvs, m.fv_uvs.data(), m.fv_uvs.size() / 2) && ok;
    } else {
        // Topology and UVs do not change, so later frames raise the sample count without writing
        // the arrays again.
        a.repeat_sample(*m.face_indices);
        a.repeat_sample(*m.face_counts);
        if (m.has_uvs) a.repeat_sample(*m.uvs);
    }
    if (!ok) {
        error_ = "Alembic AddFrame() failed at frame " + std::to_string(frames_) + ": " + a.error();
        return false;
    }
    ++frames_;
    return true;
}

// Resetting impl_ runs its destructor, which removes the temporary file. error_ keeps its text, so
// the reason can still be read afterwards.
void AlembicExporter::Abort() {
    begun_ = false;
    impl_.reset();
}

bool AlembicExporter::Finish() {
    if (!begun_ || !impl_) {
        error_ = "Finish() called before Begin()";
        return false;
    }
    // The export is over whether or not closing works, and another AddFrame needs a new Begin. The
    // reason is copied before the reset because it lives in the archive.
    begun_ = false;
    const bool ok = impl_->archive.close();
    const std::string why = impl_->archive.error();
    impl_.reset();
    if (!ok) {
        error_ = "Alembic Finish() failed: " + why;
        return false;
    }
    return true;
}

std::array<double, 5> abc_lens_from_K(const CameraK& K, int width, int height) {
    const double W = width < 2 ? 1.0 : width;
    const double H = height < 2 ? 1.0 : height;
    const double fx = std::max(K.fx, 1e-9);
    const double fy = std::max(K.fy, 1e-9);
    const double focal = fx * 36.0 / W;
    return {focal, 3.6, focal * H / fy / 10.0, focal * (W / 2.0 - K.cx) / fx / 10.0,
            focal * (K.cy - H / 2.0) / fy / 10.0};
}

// The point (1, 2, 10) becomes (100, -200, -1000). Turning the sign of two axes is a half turn
// about x and not a mirror image, so the faces keep their winding and the normals their side.
void abc_verts_from_camera_space(const double* xyz, int rows, float* out) {
    for (int i = 0; i < rows; ++i) {
        out[3 * i] = static_cast<float>(xyz[3 * i] * 100.0);
        out[3 * i + 1] = static_cast<float>(-xyz[3 * i + 1] * 100.0);
        out[3 * i + 2] = static_cast<float>(-xyz[3 * i + 2] * 100.0);
    }
}

void run_export_abc(hostweave::AnalysisContext& ctx, const ExportAbcServices& services) {
    // The model is checked before the dialog opens, so the user is not asked for a path that
    // cannot be used. A cancelled dialog then ends the run without a result or error line.
    if (!services.model_ready || !services.model_ready()) {
        kx2_run_failed(ctx, "Export ABC: VEZ model not loaded");
        return;
    }
    const std::string path = services.save_path ? services.save_path() : std::string();
    if (path.empty()) return;
    const int n = ctx.frame_count();
    if (n < 1) {
        kx2_run_failed(ctx, "Export ABC: no frames");
        return;
    }
    const int w = ctx.source_width();
    const int h = ctx.source_height();
    const float p = static_cast<float>(ctx.pixel_aspect_ratio());

    const std::vector<double> identity = read_identity_record(ctx);
    bool ortho = false;
    CameraK K = read_track_camera(ctx, &ortho);
    const float a = std::max(p, 1e-6f);
    // A camera record with values that are not finite is no camera at all.
    const bool finite = std::isfinite(K.fx) && std::isfinite(K.fy) && std::isfinite(K.cx) && std::isfinite(K.cy);
    // An fx of exactly 0 counts as no camera too. The replacement has to happen before the lens is
    // derived and before the loop, which both use K.
    if (K.fx == 0.0 || !finite) K = default_track_camera(w, h, a);

    VanillaAbcCamera cam;
    const std::array<double, 5> lens = abc_lens_from_K(K, w, h);
    cam.focal_length = lens[0];
    cam.horizontal_aperture = lens[1];
    cam.vertical_aperture = lens[2];
    cam.horizontal_film_offset = lens[3];
    cam.vertical_film_offset = lens[4];
    cam.near_clip = 0.1;
    cam.far_clip = 100000.0;

    const VezModel& model = g_vez_model;
    const int F = static_cast<int>(model.triangles.rows());
    std::vector<int> faces(static_cast<size_t>(F) * 3);
    for (int t = 0; t < F; ++t)
        for (int c = 0; c < 3; ++c) faces[3 * t + c] = model.triangles(t, c);
    std::vector<float> uvs;
    std::vector<int> uv_idx;
    // The model keeps one UV row per triangle corner, so the indices are simply 0, 1, 2 and so on:
    // corner 1 of triangle 2 is row 7. With any other table shape the mesh goes out without UVs.
    if (F > 0 && model.triangle_uvs.rows() == 3 * F && model.triangle_uvs.cols() == 2) {
        uvs.resize(static_cast<size_t>(F) * 6);
        uv_idx.resize(static_cast<size_t>(F) * 3);
        for (int r = 0; r < 3 * F; ++r) {
            uvs[2 * r] = model.triangle_uvs(r, 0);
            uvs[2 * r + 1] = model.triangle_uvs(r, 1);
            uv_idx[r] = r;
        }
    }

    // The options only point at faces, uvs, uv_idx and cam. These locals are declared before the
    // exporter and outlive it. A model without triangles is refused by Begin.
    VanillaAbcOptions o;
    o.output_path = path;
    o.fps = static_cast<float>(ctx.frame_rate());
    o.start_frame = 1;
    o.width = static_cast<int>(w * a);
    o.height = h;
    o.face_indices = F > 0 ? faces.data() : nullptr;
    o.face_count = F;
    o.vertex_count = kVezVerts;
    o.vertices_per_face = 3;
    if (!uvs.empty()) {
        o.uvs = uvs.data();
        o.uv_indices = uv_idx.data();
        o.uv_count = 3 * F;
    }
    o.camera = &cam;

    AlembicExporter ex;
    if (!ex.Begin(o)) {
        kx2_run_failed(ctx, "Export ABC: " + ex.error());
        return;
    }
    std::vector<float> buf(static_cast<size_t>(kVezVerts) * 3);
    std::vector<double> xyz;
    int exported = 0;
    int add_failures = 0;
    for (int i = 0; i < n; ++i) {
        if (!ctx.report_progress(static_cast<double>(i) / n)) {
            ex.Abort();
            kx2_run_done(ctx, "Export ABC: cancelled - nothing written");
            return;
        }
        VezRecord rec;
        if (read_vez_record(ctx, i, rec)) {
            // A track solved with the ortho flag stores its translation in another form. It is
            // converted with the same K that gave the lens, so head and exported camera agree.
            if (ortho) {
                const Eigen::Vector3d t = weak_persp_to_perspective_t(K, rec.t[2], rec.t[0], rec.t[1]);
                rec.t = {t.x(), t.y(), t.z()};
            }
            // Posed exactly as the render driver poses it: neck translation,
            // teeth push-back and the mouth rig included.
            const VezModel::MatX3d cam = vez_camera_verts(model, rec, identity, false, nullptr, nullptr);
            if (cam.rows() == kVezVerts) {
                xyz.resize(static_cast<size_t>(kVezVerts) * 3);
                for (int v = 0; v < kVezVerts; ++v)
                    for (int c = 0; c < 3; ++c) xyz[static_cast<size_t>(v) * 3 + c] = cam(v, c);
                abc_verts_from_camera_space(xyz.data(), kVezVerts, buf.data());
                ++exported;
            } else {
                std::fill(buf.begin(), buf.end(), 0.f);
            }
        } else {
            // A frame without a usable record is still written, with all vertices at the origin.
            // Leaving it out would move every later frame one step earlier in time. It is not
            // counted in exported.
            std::fill(buf.begin(), buf.end(), 0.f);
        }
        if (!ex.AddFrame(buf.data())) {
            ++add_failures;
            break;
        }
    }
    // An archive with a missing frame is not the clip: nothing is published.
    if (add_failures > 0) {
        const std::string why = ex.error();
        ex.Abort();
        kx2_run_failed(ctx, "Export ABC: frame(s) could not be written - nothing exported: " + why);
        return;
    }
    if (!ex.Finish()) {
        kx2_run_failed(ctx, "Export ABC: " + ex.error());
        return;
    }
    char line[512];
    // snprintf cuts a very long path to fit the buffer; only the log line is shortened, not the
    // file's name.
    std::snprintf(line, sizeof line, "Export ABC: %d/%d frames -> %s", exported, n, path.c_str());
    kx2_run_done(ctx, line);
}

}  // namespace kx2
