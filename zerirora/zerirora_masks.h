// Where on the head's atlas dense tracks may be born (masks from the head
// model's vertex groups through the atlas address table), the forward-facing
// vertex mask, and 640-unit plate space to buffer pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace at {
struct AddressTable;
}

namespace kx2 {

struct VezModel;

// One byte per vertex, 1 where the mean template normal has z above 0.1.
std::vector<uint8_t> compute_face_region(const VezModel& model);
// The same, built once per model object and kept for the life of the process.
const std::vector<uint8_t>& face_region_mask(const VezModel& model);

// Texels whose triangle has all three vertices in "hockey_mask" and
// "skin_exterior" (weight above 0.5). Output S x S bytes.
bool face_atlas_birth_mask(const VezModel& model, const at::AddressTable& table, const int32_t* tris,
                           int tri_count, std::vector<uint8_t>& out);

// Texels whose triangle has a vertex above `threshold` in any listed group.
bool atlas_paint_group_union(const VezModel& model, const at::AddressTable& table, const int32_t* tris,
                             int tri_count, const char* const* names, int name_count, float threshold,
                             std::vector<uint8_t>& out);

// A texel stays set only when its whole 3 x 3 block is set (outside unset).
void atlas_erode(std::vector<uint8_t>& mask, int side, int passes);

// One erosion pass over a w x h mask in which cells outside the grid count as
// set: a set cell stays set only when its eight inside neighbours are set.
void erode_open_border(std::vector<uint8_t>& mask, int w, int h);

// The birth mask eroded 16 times, kept to the soft-tissue groups when any exist.
bool soft_tissue_atlas_mask(const VezModel& model, const at::AddressTable& table, const int32_t* tris,
                            int tri_count, std::vector<uint8_t>& out);

// Scale of the 640-unit space: 640 / max(1, h, w x aspect).
double plate_640_scale(int plate_w, int plate_h, double aspect);

// 640-space points to buffer pixels: (x / s / aspect x scale_x, y / s x scale_y).
void verts_640_to_buffer(const float* pts, int count, int plate_w, int plate_h, double aspect, double scale_x,
                         double scale_y, float* out);

}  // namespace kx2
