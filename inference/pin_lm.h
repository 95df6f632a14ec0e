// Landmark pins of the pin heatmap network as weighted 2-D targets for
// head-model vertices: the pin-to-vertex mapping (read once with the head
// model), the per-vertex kind lookups and the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

// N rows: vertex ids, crop positions (x, y interleaved, in units of the crop
// side S), weights (mean 1, each rounded to single precision).
struct PinLMRows {
    std::vector<int32_t> vertex_ids;
    std::vector<double> crop_xy;
    std::vector<double> weights;
    size_t size() const { return vertex_ids.size(); }
    void clear() {
        vertex_ids.clear();
        crop_xy.clear();
        weights.clear();
    }
};

bool load_pin_lm_mapping(const std::string& path, std::string& error);
bool pin_lm_ready();
int pin_lm_n_pins();
bool pin_lm_kind_flags_ready();
bool pin_lm_vert_is_ear(int32_t vertex);
bool pin_lm_vert_is_body(int32_t vertex);
int pin_lm_vert_ear_side(int32_t vertex);

// coords: 2P values in [-1, 1]; log_sigma: P values; visibility logits may
// be null. Outputs shorter than the mapping's P pins make no rows.
void pin_lm_rows(const std::vector<float>& coords, const std::vector<float>& log_sigma,
                 int32_t size, bool skip_jaw_pins, PinLMRows& rows,
                 const std::vector<float>* visibility);
void pin_lm_to_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                     std::vector<double>& weights, const PinLMRows& rows, const double crop_box[4],
                     int32_t size);

namespace pin_lm_detail {
// The visibility settings as read from the environment once per process.
double vis_pow();
double vis_floor();
double parse_vis_pow(const char* text);
double parse_vis_floor(const char* text);
}  // namespace pin_lm_detail

}  // namespace kx2
