// Loading the solve model and posing solved frames back into vertices.
#include "solve/pipeline/solve_model_data.h"

#include "solve/sequence/teeth_back.h"
#include "model/rotation.h"

#include <cmath>

namespace kx2 {
namespace {

// Loads the head model, derives vertex lists and masks from its named groups, and poses solved
// frames as camera-space vertices. Group weights are compared with one half, and a vertex belongs
// only when strictly above it. Loading fills the model first, since the sets are read from its
// groups and template positions; a missing skin group fails the load, while other missing groups
// merely mark nothing. The masks have one entry per model vertex, so they are indexed directly by
// vertex number.
constexpr float kMember = 0.5f;

// Membership in one of these groups clears a vertex's rigid_mask entry. A name the model lacks is
// skipped without an error, leaving its vertices rigid.
const char* const kDeformingGroups[] = {
    "upper_teeth_and_gums", "lower_teeth_and_gums", "tongue",           "mouth_sock",
    "left_eye",             "right_eye",            "chin_region",      "lower_lip",
    "lower_lip_region",     "upper_lip",            "upper_lip_region", "left_cheek_region",
    "right_cheek_region",   "left_parotid_region",  "right_parotid_region",
};

// Sets mask[v] for every member of the first group with this exact name.
void mark_group(const VezModel& m, const char* name, std::vector<uint8_t>& mask) {
  const int g = m.group_index(name);
  if (g < 0) return;
  for (int v = 0; v < kVezVerts; ++v)
    if (m.group_weight(g, v) > kMember) mask[static_cast<size_t>(v)] = 1;
}

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

bool build_solve_vertex_sets(SolveModelData& d, std::string* error) {
  d.loaded = derive_solve_vertex_sets(d.model, d, error);
  return d.loaded;
}

bool derive_solve_vertex_sets(const VezModel& m, SolveVertexSets& d, std::string* error) {
  // Emptied before the skin check, so a failed call leaves no sets from an earlier model.
  d.skin_vertices.clear();
  d.corr_vertices.clear();
  d.rigid_mask.clear();
  d.shelf_mask.clear();
  d.cranium_mask.clear();
  const int skin = m.group_index("skin_exterior");
  if (skin < 0) {
    set_error(error, "vez_head.npz missing vertex group: skin_exterior");
    return false;
  }
  const size_t V = static_cast<size_t>(kVezVerts);
  std::vector<uint8_t> is_skin(V, 0);
  for (int v = 0; v < kVezVerts; ++v) {
    if (m.group_weight(skin, v) > kMember) {
      is_skin[static_cast<size_t>(v)] = 1;
      d.skin_vertices.push_back(v);
    }
  }
  std::vector<uint8_t> corr(V, 0);
  // Marking a shared mask first lists a vertex once even if it is in several groups, and the scan
  // below yields increasing order.
  for (const char* g : {"skin_exterior", "left_eye", "right_eye"}) mark_group(m, g, corr);
  for (int v = 0; v < kVezVerts; ++v)
    if (corr[static_cast<size_t>(v)]) d.corr_vertices.push_back(v);

  std::vector<uint8_t> deforming(V, 0);
  for (const char* g : kDeformingGroups) mark_group(m, g, deforming);
  d.rigid_mask.assign(V, 0);
  for (size_t v = 0; v < V; ++v) d.rigid_mask[v] = deforming[v] ? 0 : 1;

  d.shelf_mask.assign(V, 0);
  d.cranium_mask.assign(V, 0);
  const int hockey = m.group_index("hockey_mask");
  const bool have_template = m.template_verts.rows() >= kVezVerts;
  if (hockey >= 0 && have_template) {
    double ymin = 1e300;
    for (int v = 0; v < kVezVerts; ++v)
      if (m.group_weight(hockey, v) > kMember) ymin = std::min(ymin, m.template_verts(v, 1));
    // The start value survives only if the group has no members; both masks then stay zero.
    if (ymin < 1e299) {
      for (int v = 0; v < kVezVerts; ++v) {
        if (!is_skin[static_cast<size_t>(v)]) continue;
        // With ymin at 2.0, a skin vertex at 1.9 goes to the shelf, while one at exactly 2.0 goes
        // to the cranium unless it is a face mask member.
        if (ymin > m.template_verts(v, 1))
          d.shelf_mask[static_cast<size_t>(v)] = 1;
        else if (!(m.group_weight(hockey, v) > kMember))
          d.cranium_mask[static_cast<size_t>(v)] = 1;
      }
    }
  }
  return true;
}

bool load_solve_model(const std::string& path, SolveModelData& out, std::string* error) {
  out = SolveModelData();
  if (!out.model.load(path)) {
    set_error(error, "VezModel::load failed: " + path);
    return false;
  }
  if (!build_solve_vertex_sets(out, error)) {
    // An incomplete bundle must not look usable: drop the vertex sets too.
    out.skin_vertices.clear();
    return false;
  }
  return true;
}

VezModel::MatX3d head_verts(const VezModel& model, const FrameResult& frame, const std::vector<double>& identity) {
  return frame_model_vertices(model, frame, identity);
}

VezModel::MatX3d camera_verts(const VezModel& model, const FrameResult& frame, const std::vector<double>& identity,
                             bool rotation_only) {
  VezModel::MatX3d V = head_verts(model, frame, identity);
  // Applied in model space, so it must come before the rotation.
  apply_teeth_back(model, V, frame.teeth_back_mm);
  const Eigen::Matrix3d R = rotation_from_row_major(frame.R);
  // Vertices are rows, so multiplying by the transpose on the right applies R to each one.
  VezModel::MatX3d out = V * R.transpose();
  if (!rotation_only) {
    const Eigen::RowVector3d t(frame.t[0], frame.t[1], frame.t[2]);
    out.rowwise() += t;
  }
  return out;
}

}  // namespace kx2
