// Export ABC: the tracked head as an animated poly mesh in an Alembic
// archive, with a static camera matching the solve's lens.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "solve/solver_records.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

// Focal length (mm), horizontal and vertical aperture (cm), horizontal and
// vertical film offset (cm), near and far clipping planes.
struct VanillaAbcCamera {
    double focal_length = 35.0;
    double horizontal_aperture = 3.6;
    double vertical_aperture = 2.4;
    double horizontal_film_offset = 0.0;
    double vertical_film_offset = 0.0;
    double near_clip = 0.1;
    double far_clip = 100000.0;
};

struct VanillaAbcOptions {
    std::string output_path;
    float fps = 24.f;
    int start_frame = 1;
    int width = 1920;    // fallback camera only
    int height = 1080;
    const int* face_indices = nullptr;  // vertices_per_face entries per face
    int face_count = 0;
    int vertex_count = 0;
    int vertices_per_face = 3;
    const float* uvs = nullptr;         // (u, v) pairs
    const int* uv_indices = nullptr;    // one per face corner
    int uv_count = 0;
    const VanillaAbcCamera* camera = nullptr;  // none: the fallback camera
};

// Hides the archive writer behind four operations. The caller's face index
// array must stay valid until the first AddFrame; UVs are copied by Begin.
class AlembicExporter {
public:
    AlembicExporter();
    ~AlembicExporter();
    AlembicExporter(const AlembicExporter&) = delete;
    AlembicExporter& operator=(const AlembicExporter&) = delete;

    bool Begin(const VanillaAbcOptions& options);
    bool AddFrame(const float* positions);  // vertex_count x (x, y, z)
    bool Finish();
    // Gives the export up: nothing replaces the target. An exporter destroyed
    // before Finish does the same.
    void Abort();
    const std::string& error() const { return error_; }
    int frames_written() const { return frames_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
    int vertex_count_ = 0;
    int face_count_ = 0;
    int frames_ = 0;
    bool begun_ = false;
};

// The first five camera values (focal, apertures, film offsets) for a
// pinhole camera on a width x height plate.
std::array<double, 5> abc_lens_from_K(const CameraK& K, int width, int height);

// Solver camera space (x right, y down, z depth, model units) to the
// archive's (centimetre-scaled, y up, looking down -z): rows of x, y, z.
void abc_verts_from_camera_space(const double* xyz, int rows, float* out);

// What the export needs of the rest of the plug-in; each may be left empty
// in tests and builds without that piece.
struct ExportAbcServices {
    // The save dialog; an empty answer means the user cancelled.
    std::function<std::string()> save_path;
    // Loads the head model on first need; false while it cannot be used.
    std::function<bool()> model_ready;
};

// The Export ABC button over one analysis run. Errors go to kx2_trace_err;
// the result line to the diagnostic log.
void run_export_abc(hostweave::AnalysisContext& ctx, const ExportAbcServices& services);

}  // namespace kx2
