// Host script that the Stabilized Precomp action leaves for the next idle
// call, so that it runs on the host's main thread outside the action.
#include "effect/actions/pending_precomp.h"

#include "effect/actions/precomp_actions.h"
#include "effect/kadrix2_plugin.h"

namespace kx2 {

std::mutex g_pending_precomp_mtx;
std::string g_pending_precomp_script;
int g_pending_precomp_side = 0;

}  // namespace kx2

void Kadrix2Plugin::run_pending_stabilized_precomp() {
    if (host_build() != kx2::HostBuild::AfterEffects) {
        // No host scripts here: anything left is dropped, never kept forever.
        std::lock_guard<std::mutex> lock(kx2::g_pending_precomp_mtx);
        kx2::g_pending_precomp_script.clear();
        return;
    }
    kx2::run_pending_stabilized_precomp(host_in);
}
