// FLAME-to-head-model vertex pairs of the V1 track. The first five pairs and
// the last are fixed points of the two meshes; the rest are spread evenly
// over the FLAME range and over distinct head-model vertices.
#include <algorithm>

#include "tracking/v1_track.h"

namespace kx2 {
namespace {

constexpr int32_t kFlameFirst[5] = {16, 18, 183, 213, 335};
constexpr int32_t kVezFirst[5] = {1541, 1450, 3713, 3007, 7669};
constexpr int32_t kFlameLast = 3927;
constexpr int32_t kVezLast = 4559;
constexpr int32_t kVezLo = 438, kVezHi = 17715;

std::array<int32_t, kV1PairCount> make_flame() {
    std::array<int32_t, kV1PairCount> a{};
    for (int i = 0; i < 5; ++i) a[i] = kFlameFirst[i];
    const int inner = kV1PairCount - 6;  // 814 between 335 and 3927
    for (int k = 1; k <= inner; ++k)
        a[4 + k] = 335 + static_cast<int32_t>((static_cast<int64_t>(k) * (kFlameLast - 335)) / (inner + 1));
    a[kV1PairCount - 1] = kFlameLast;
    return a;
}

std::array<int32_t, kV1PairCount> make_vez() {
    std::array<int32_t, kV1PairCount> a{};
    for (int i = 0; i < 5; ++i) a[i] = kVezFirst[i];
    a[kV1PairCount - 1] = kVezLast;
    const int32_t span = kVezHi - kVezLo + 1;  // 17,278, coprime with the stride
    int64_t k = 1;
    for (int i = 5; i < kV1PairCount - 1; ++i) {
        for (;; ++k) {
            const int32_t v = kVezLo + static_cast<int32_t>((k * 7919) % span);
            if (std::find(a.begin(), a.begin() + i, v) != a.begin() + i || v == kVezLast) continue;
            a[i] = v;
            ++k;
            break;
        }
    }
    return a;
}

}  // namespace

const std::array<int32_t, kV1PairCount> kV1FlameVert = make_flame();
const std::array<int32_t, kV1PairCount> kV1VezVert = make_vez();

}  // namespace kx2
