// Per-instance state of the viewer's pin editing and face grab. The effect
// keeps one of each per instance block.
#pragma once

namespace kx2 {
namespace pins {

struct PinUiState {
    bool editing = false;
    int selected = -1;     // pin under edit, -1 for none
    bool dragging = false;
};

struct FaceUiState {
    bool editing = false;
    int grabbed_part = -1;
    bool dragging = false;
};

}  // namespace pins
}  // namespace kx2
