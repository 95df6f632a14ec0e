#pragma once
// One-jaw mouth rig: opens and shapes the mouth of the 17,821-vertex head
// with a jaw angle, a bend, a teeth offset and push-back, a weighted share of
// the jaw for the surrounding skin, and a pass that keeps skin points behind
// the mouth-socket surface.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

struct OneJawInfo {
    int32_t pushed = 0;        // socket-point pushes over all passes
    double max_push_mm = 0.0;  // largest single push
};

// Index and weight tables of the rig for one mesh topology (all index lists
// ascending, vertex numbers of the 17,821-vertex mesh).
struct OneJawTables {
    std::vector<int32_t> upper;                            // skull-frame upper teeth
    Eigen::Matrix<double, Eigen::Dynamic, 3> upper_ref;    // rig-frame positions of `upper`, metres
    std::vector<int32_t> bend_idx;
    std::vector<double> bend_w;
    std::vector<int32_t> moving;                           // turns rigidly with the jaw
    std::vector<int32_t> allteeth;
    std::vector<int32_t> skin_idx;
    std::vector<double> skin_w;
    Eigen::Matrix<int32_t, Eigen::Dynamic, 3> sock_tris;   // mouth-socket surface
    std::vector<int32_t> sock_pts;                         // kept behind that surface
};

// The tables that ship with the head model.
const OneJawTables& onejaw_tables();

int onejaw_vertex_count();

using OneJawVerts = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

// vertices: 17,821 x 3. jaw and bend in radians, offset and push-back in
// millimetres. Returns a moved copy, or an empty matrix for any other shape
// (info untouched).
OneJawVerts onejaw_posed(const OneJawVerts& vertices, double jaw, double offset_mm, double bend,
                         OneJawInfo* info, double teeth_back_mm);
OneJawVerts onejaw_posed_with(const OneJawTables& tables, const OneJawVerts& vertices, double jaw,
                              double offset_mm, double bend, OneJawInfo* info, double teeth_back_mm);

}  // namespace kx2
