// Reading and writing landmark files (.kxlmk, magic "KXLM", version 1).
#pragma once

#include <string>

#include "effect/actions/landmark_sidecar.h"

namespace kx2 {

// The landmark file beside a track file: its last extension replaced.
std::string LmkSidecarPathFor(const std::string& track_path);

// Failures write one message to *err (when given) and return false; a failed
// read leaves loaded false.
bool LoadLmkSidecar(LmkSidecar& out, const std::string& path, std::string* err = nullptr);
bool SaveLmkSidecar(const LmkSidecar& sc, const std::string& path, std::string* err = nullptr);

}  // namespace kx2
