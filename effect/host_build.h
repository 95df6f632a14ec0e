// Which host adapter the effect is running under. Both deliverables link the
// same effect library, so the difference is a run-time value: the After
// Effects adapter sets it before it first calls the plug-in factory, and
// everything else (the OpenFX bundle, tests) keeps the OpenFX default.
#pragma once

namespace kx2 {

enum class HostBuild { OpenFX = 0, AfterEffects = 1 };

HostBuild current_host_build();
void set_current_host_build(HostBuild build);

}  // namespace kx2
