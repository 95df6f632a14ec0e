// Per-instance state of the viewer's pin editing and face grab. The effect
// keeps one of each per instance block.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {
namespace pins {

struct PinUiState {
    int32_t selected = -1;  // slot "Delete Key at Current Frame" acts on; -1 none
    int32_t dragging = -1;  // slot being dragged; -1 none
    float press_xy[2] = {0.f, 0.f};
    float cur_xy[2] = {0.f, 0.f};
    uint8_t moved = 0;       // the pointer left the press position by more than 0.5
    uint8_t shape_drag = 0;  // the drag edits the head's identity instead of keying
    double press_target[2] = {0.0, 0.0};
    std::vector<double> identity;       // working identity for a shape drag
    std::vector<int32_t> preview_edges;  // vertex pairs of the preview wire
    std::vector<int32_t> preview_verts;  // distinct wire vertices, first-use order
    std::vector<int32_t> preview_slot;   // per head vertex: index in preview_verts or -1
    std::vector<float> preview_xy;       // screen x, y per preview vertex
    bool editing = false;                // "Edit Pins in Viewer" is on for this instance

    // Back to no selection and no drag, keeping the editing switch.
    void reset() {
        const bool keep = editing;
        *this = PinUiState();
        editing = keep;
    }
};

struct FaceUiState {
    int32_t zone = -1;    // zone of the grabbed handle, -1 while no grab runs
    int32_t vertex = -1;  // grabbed head vertex, -1 none
    float press_xy[2] = {0.f, 0.f};
    std::array<double, 21> start_values{};  // face controls at the press
    std::array<double, 21> values{};        // face controls of the drag so far
    std::vector<int32_t> preview_edges;
    std::vector<int32_t> preview_slot;
    std::vector<int32_t> preview_verts;
    std::vector<float> preview_xy;
    bool editing = false;  // "Grab Face in Viewer" is on for this instance

    // Back to no grab, keeping the editing switch.
    void reset() {
        const bool keep = editing;
        *this = FaceUiState();
        editing = keep;
    }
};

}  // namespace pins
}  // namespace kx2
