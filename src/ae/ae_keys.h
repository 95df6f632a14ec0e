// Replacing the keys of a host stream without losing them on the way: the new
// keys are added first, and only once at least one was taken are the old keys
// at other times removed.
#pragma once

#include <vector>

#include "src/ae/ae_types.h"

namespace hostweave {
namespace ae {

struct NewKey {
    A_Time time;
    AEGP_StreamValue2 value;
};

// Adds `keys` to the stream in one batch. With remove_old, the keys that were
// on the stream before and sit at times that no new key took are deleted
// afterwards. Returns the number of keys added, or -1 when none could be
// added (then the stream is left exactly as it was).
int replace_stream_keys(const AEGP_KeyframeSuite4& suite, AEGP_StreamRefH stream, const std::vector<NewKey>& keys,
                        bool remove_old = true);

}  // namespace ae
}  // namespace hostweave
