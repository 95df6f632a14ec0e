// The viewer's editing: pin placement, drags and removal (pin_mouse), and
// the face grab that turns a drag of a face zone into face-control keys.
// Both read the view store's snapshot of the frame on screen and reach the
// host only through ViewerHost, so either adapter can drive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/vez_model.h"
#include "pins/face_controls.h"
#include "pins/pin_set.h"
#include "pins/pin_ui_state.h"
#include "pins/view_frame.h"
#include "src/overlay_context.h"

namespace kx2 {
namespace pins {

// What the editors need from the host for one viewer event.
struct ViewerHost {
    const void* key = nullptr;  // the instance block: view-store key
    double time = 0.0;          // the host's current time, in the unit render stamps snapshots with
    const VezModel* model = nullptr;  // the head model, null while it is not ready
    std::function<double(const char* id)> param;                    // current value, 0 when unknown
    std::function<bool(const char* id, double value)> key_param;    // a key at the current time
    std::function<void(PinArb& out)> read_pins;                      // cleared record when none
    std::function<void(const PinArb& arb, const std::string& action)> write_pins;
    std::function<bool(const uint8_t* bytes, size_t size)> write_identity;  // the vez_identity record
    std::function<void(const std::string& text)> error;              // a message for the user
};

// Snapshot tolerance of every viewer reader (seconds, or frames in OpenFX).
constexpr double kViewTimeTolerance = 1e-6;

// The snapshot of the host's instance at the host's time; false when none.
bool viewer_snapshot(const ViewerHost& host, ViewFrame& out);

// Pin editing for one mouse event; true when handled.
bool pin_mouse(const ViewerHost& host, PinUiState& ui, const hostweave::OverlayMouseEvent& ev);
// Recomputes the drag preview of ui.
void pin_update_preview(const ViewerHost& host, const ViewFrame& frame, const PinArb& arb, PinUiState& ui);

// The vez_identity record (2,032 bytes) holding the given coefficients.
std::vector<uint8_t> identity_record(const Eigen::VectorXd& identity);

// Face grab for one mouse event; true when handled.
bool face_grab_mouse(const ViewerHost& host, FaceUiState& ui, const hostweave::OverlayMouseEvent& ev);
// Recomputes ui.preview_xy for ui.values.
void face_update_preview(const VezModel& model, const ViewFrame& frame, FaceUiState& ui);
// The face-control values at the host's time, in table order.
face::Values face_current_values(const ViewerHost& host);
// The process-wide zone byte per vertex; empty until the head model is given.
const std::vector<uint8_t>& face_zone_table(const VezModel* model);

}  // namespace pins
}  // namespace kx2
