/*
 * Routes the pin record and the host time through the overlay host when one is current, and
 * through the effect services or the installed hooks otherwise. Both pin_write and
 * pin_current_time work on a private copy of the hooks. The default-pin functions depend on the
 * head model's ready flag instead and touch no host.
 */
#include "pins/pin_buttons.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "src/ae_host_services.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "pins/pin_record.h"
#include "src/log.h"
#include "src/overlay_host.h"
#include "src/usage_events.h"

namespace kx2 {
namespace pins {

namespace {
// Held just long enough to copy the hooks in or out, so a hook itself runs with the mutex
// released.
std::mutex g_hooks_mu;
PinHostHooks g_hooks;
}  // namespace

void set_pin_host_hooks(const PinHostHooks& hooks) {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    g_hooks = hooks;
}

PinHostHooks pin_host_hooks() {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    return g_hooks;
}

void pin_read(void* host_in, PinArb& out) {
    std::vector<uint8_t> bytes;
    hostweave::OverlayHost* overlay = hostweave::current_overlay_host();
    const bool got = overlay != nullptr ? overlay->read_arb("pin_data", bytes)
                                        : hostweave::ae::effect_arb_data(host_in, "pin_data", bytes);
    // A longer record passes this test and is handed on with its full size.
    if (!got || bytes.size() < kPinArbBytes) {
        arb_clear(out);
        return;
    }
    std::string why;
    if (!pin_record_from_bytes(bytes.data(), bytes.size(), out, &why))
        hostweave::diag::write(hostweave::LogLevel::Warn, "pins: stored " + why + "; starting from an empty set");
}

void pin_write(void* host_in, const PinArb& arb, const std::string& action) {
    const PinHostHooks hooks = pin_host_hooks();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&arb);
    if (hostweave::OverlayHost* overlay = hostweave::current_overlay_host())
        overlay->write_arb("pin_data", bytes, kPinArbBytes);
    else if (hooks.write_arb != nullptr)
        hooks.write_arb(host_in, "pin_data", bytes, kPinArbBytes);
    hostweave::crash::capture_event("kadrix2_pins", pin_event_properties(arb, action));
}

double pin_current_time(void* host_in) {
    if (hostweave::OverlayHost* overlay = hostweave::current_overlay_host()) return overlay->time();
    const PinHostHooks hooks = pin_host_hooks();
    int64_t value = 0, scale = 1;
    if (hooks.current_time == nullptr || !hooks.current_time(host_in, value, scale)) return 0.0;
    // A scale below 1 counts as 1, which rules out a division by zero; value 50 at scale 25 gives
    // 2.0 seconds.
    return static_cast<double>(value) / static_cast<double>(scale < 1 ? 1 : scale);
}

GroupLookup kx2_default_pins() {
    return [](const std::string& name) -> const float* {
        // Tested at each lookup, so a lookup made before the model is ready starts working once it
        // is.
        if (!g_vez_model_ready.load()) return nullptr;
        return model_group_lookup(g_vez_model)(name);
    };
}

std::vector<DefaultPin> model_default_pins() {
    if (!g_vez_model_ready.load()) return {};
    return pick_default_pins(g_vez_model.template_verts, kx2_default_pins());
}

}  // namespace pins
}  // namespace kx2
