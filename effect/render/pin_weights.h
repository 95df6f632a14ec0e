// Body pins move the head by the neck joint, so the head model's skinning
// weights are prepared for them once per process: the head core follows
// joint 1 rigidly and the neck hands over to joint 0.
#pragma once

// Safe to call from any thread and on every frame; after a failure (the head
// model or sil_head_vertices.npy missing) the next call tries again.
void kx2_pin_weights_on();

namespace kx2 {
// Whether the weights have been prepared in this process.
bool pin_weights_ready();
}  // namespace kx2
