// Body pins move the head by the neck joint, so the head model's skinning
// weights are prepared for them: the head core follows joint 1 rigidly and the
// neck hands over to joint 0. The weights are rewritten while the head model
// loads, before anyone can read it, never after.
#pragma once

// Loads the head model (which prepares the weights) when needed. Safe to call
// from any thread and on every frame; when the model was published without
// sil_head_vertices.npy it reports that, and leaves the shared weights alone.
void kx2_pin_weights_on();

namespace kx2 {
// Whether the weights have been prepared in this process.
bool pin_weights_ready();
// Tests: forget the preparation together with vez_model_reset_for_tests.
void pin_weights_reset_for_tests();
}  // namespace kx2
