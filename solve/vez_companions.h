#pragma once
// The head model's companion data (Sapiens and pin landmark mappings, the
// lip-seam rig), loaded by the shared head-model loader right after the model.

namespace kx2 {

// Registers the loader with the shared head model; idempotent. The effect
// calls it once when it is created.
void install_vez_companion_loader();

}  // namespace kx2
