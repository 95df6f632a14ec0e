/*
 * Defines the one shared landmark store and its mutex.
 */
#include "effect/actions/landmark_sidecar.h"

namespace kx2 {

LmkSidecar g_loaded_lmk;
std::mutex g_loaded_lmk_mtx;

}  // namespace kx2
