/*
 * Swaps the keys of a stream by noting the old key times, adding the new keys in one batch and
 * then deleting old keys by time. Times are compared as fractions, and matching by time rather
 * than index matters because the added keys shift the indices.
 */
#include "src/ae/ae_keys.h"

#include <algorithm>

#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

bool same_time(const A_Time& a, const A_Time& b) {
    // Cross-multiplying compares without rounding: 1/2 equals 15/30 since 1 * 30 = 15 * 2. The
    // 64-bit casts prevent overflow.
    return static_cast<int64_t>(a.value) * static_cast<int64_t>(b.scale) ==
           static_cast<int64_t>(b.value) * static_cast<int64_t>(a.scale);
}

bool contains(const std::vector<A_Time>& times, const A_Time& t) {
    return std::any_of(times.begin(), times.end(), [&](const A_Time& o) { return same_time(o, t); });
}

}  // namespace

int replace_stream_keys(const AEGP_KeyframeSuite4& suite, AEGP_StreamRefH stream, const std::vector<NewKey>& keys,
                        bool remove_old) {
    std::vector<A_Time> old_times;
    if (remove_old) {
        int32_t n = 0;
        if (suite.AEGP_GetStreamNumKFs(stream, &n) != kErrNone) n = 0;
        for (int32_t k = 0; k < n; ++k) {
            A_Time t{0, 0};
            if (suite.AEGP_GetKeyframeTime(stream, k, AEGP_LTimeMode_CompTime, &t) == kErrNone && t.scale != 0) {
                old_times.push_back(t);
            }
        }
    }
    AEGP_AddKeyframesInfoH info = nullptr;
    if (keys.empty() || suite.AEGP_StartAddKeyframes(stream, &info) != kErrNone || info == nullptr) return -1;
    std::vector<A_Time> added;
    for (const NewKey& k : keys) {
        int32_t index = -1;
        if (suite.AEGP_AddKeyframes(info, AEGP_LTimeMode_CompTime, &k.time, &index) != kErrNone) continue;
        // Copied because the caller's keys are const and the value must name this stream.
        AEGP_StreamValue2 v = k.value;
        v.streamH = stream;
        suite.AEGP_SetAddKeyframe(info, index, &v);
        added.push_back(k.time);
    }
    if (added.empty()) {
        // A first argument of 0 cancels the batch; 1 commits it.
        suite.AEGP_EndAddKeyframes(0, info);
        return -1;
    }
    if (suite.AEGP_EndAddKeyframes(1, info) != kErrNone) return -1;
    if (remove_old && !old_times.empty()) {
        int32_t n = 0;
        if (suite.AEGP_GetStreamNumKFs(stream, &n) != kErrNone) n = 0;
        // Runs from the last key down, since deleting a key shifts the indices of those after it.
        for (int32_t k = n - 1; k >= 0; --k) {
            A_Time t{0, 0};
            if (suite.AEGP_GetKeyframeTime(stream, k, AEGP_LTimeMode_CompTime, &t) != kErrNone || t.scale == 0) continue;
            if (contains(old_times, t) && !contains(added, t)) suite.AEGP_DeleteKeyframe(stream, k);
        }
    }
    return static_cast<int>(added.size());
}

}  // namespace ae
}  // namespace hostweave
