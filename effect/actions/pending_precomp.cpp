// Host script that the Stabilized Precomp action leaves for the next idle
// call, so that it runs on the host's main thread outside the action.
#include "effect/kadrix2_plugin.h"
#include "effect/actions/pending_precomp.h"

namespace kx2 {

std::mutex g_pending_precomp_mtx;
std::string g_pending_precomp_script;

}  // namespace kx2

void Kadrix2Plugin::run_pending_stabilized_precomp() {
    std::string script;
    {
        std::lock_guard<std::mutex> lock(kx2::g_pending_precomp_mtx);
        script.swap(kx2::g_pending_precomp_script);
    }
    // Running host scripts needs the After Effects script service, which the
    // adapter does not offer yet; a left script is dropped rather than kept
    // forever.
    (void)script;
}
