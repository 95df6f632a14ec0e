/*
 * Builds the head model's face region on the first request and returns the shared result
 * afterwards. That first request must follow the model's ready flag, because call_once does not
 * repeat the attempt.
 */
#include "effect/render/face_region.h"
#include "zerirora/zerirora_masks.h"

#include <Eigen/Geometry>

#include <mutex>

#include "effect/render/render_caches.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"

namespace kx2 {

std::vector<uint8_t> build_vez_face_region(const VezModel& model) { return compute_face_region(model); }

const std::vector<uint8_t>& vez_face_region() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!g_vez_model_ready.load(std::memory_order_acquire)) return;
        g_vez_face_region = build_vez_face_region(g_vez_model);
    });
    return g_vez_face_region;
}

}  // namespace kx2
