/*
 * Keeps one current host pointer per thread; nested scopes restore what they replaced, so they
 * must unwind innermost first.
 */
#include "src/overlay_host.h"

namespace hostweave {

namespace {
thread_local OverlayHost* t_host = nullptr;
}

OverlayHost* current_overlay_host() { return t_host; }

OverlayHostScope::OverlayHostScope(OverlayHost* host) : previous_(t_host) { t_host = host; }

OverlayHostScope::~OverlayHostScope() { t_host = previous_; }

}  // namespace hostweave
