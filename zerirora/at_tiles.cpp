/*
 * Lays overlapping tiles over a square atlas, seeds them with points to track, cuts their pixels
 * out of the atlas frames, and reconciles tracks made from several reference frames.
 * PickReferences takes one score per frame, such as those from Frontality, and returns frame
 * numbers. The two assigning functions then give each frame an index into that list, not a frame
 * number, and ChainReferences reads those indices to find where one reference hands over to the
 * next. The functions share no state, so results pass between them through the caller.
 */
#include "zerirora/at_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace at {
namespace {

// Steps by tile - overlap and, when the last step stops short of the edge, adds one more tile
// flush with it. Side 1024, tile 384 and overlap 60 give a step of 324 and origins 0 and 324, then
// 640, so the last two tiles overlap by 68 rather than 60.
std::vector<int> tile_origins(int side, int tile, int overlap) {
    std::vector<int> o;
    if (tile > side) return {0};
    // The floor of 1 keeps the loop advancing when the overlap is as large as the tile.
    const int step = std::max(1, tile - overlap);
    for (int x = 0; x + tile <= side; x += step) o.push_back(x);
    if (o.empty() || o.back() + tile < side) o.push_back(std::max(0, side - tile));
    return o;
}

// Returns an index into refs. The strict comparison leaves ties with the earlier entry: refs {10,
// 20} and t = 15 give 0. An empty list also gives 0, so that result does not prove an entry
// exists.
int nearest_reference(const std::vector<int>& refs, int t) {
    if (refs.size() < 2) return 0;
    int best = 0;
    for (size_t r = 1; r < refs.size(); ++r)
        if (std::abs(t - refs[r]) < std::abs(t - refs[best])) best = static_cast<int>(r);
    return best;
}

}  // namespace

std::vector<Tile> PlanTiles(int S, const PlanConfig& cfg, const uint8_t* mask, float* spacing_used) {
    std::vector<Tile> plan;
    if (S <= 0 || cfg.tile <= 0) return plan;
    // A 1024-texel atlas with stride 26 gets a spacing of 13. The floor of 2 keeps neighbouring
    // offsets distinct after they are truncated to whole texels.
    const float spacing = std::max(2.0f, static_cast<float>(S) * cfg.stride / 2048.0f);
    if (spacing_used) *spacing_used = spacing;
    const std::vector<int> origins = tile_origins(S, cfg.tile, cfg.overlap);
    std::vector<int> offsets;
    // The grid starts half a spacing inside the tile: a spacing of 13 gives 6, 19, 32 and so on.
    for (float o = spacing / 2.0f; o < static_cast<float>(cfg.tile); o += spacing) offsets.push_back(static_cast<int>(o));
    // Shared by all tiles, so a texel hit by two overlapping grids goes to the first tile in row
    // order. Only exact hits are merged; points a texel apart both stay.
    std::vector<uint8_t> claimed(static_cast<size_t>(S) * S, 0);
    for (int y0 : origins)
        for (int x0 : origins) {
            Tile t;
            t.x0 = x0;
            t.y0 = y0;
            for (int oy : offsets)
                for (int ox : offsets) {
                    const int x = x0 + ox, y = y0 + oy;
                    if (x < 0 || y < 0 || x >= S || y >= S) continue;
                    const size_t i = static_cast<size_t>(y) * S + x;
                    if (claimed[i] || (mask && !mask[i])) continue;
                    claimed[i] = 1;
                    t.pts.push_back(static_cast<float>(x));
                    t.pts.push_back(static_cast<float>(y));
                }
            if (static_cast<int>(t.pts.size() / 2) < cfg.min_points) continue;
            plan.push_back(std::move(t));
        }
    return plan;
}

// The pointers in tile_frames refer to the vectors in storage and go stale once those are resized
// or destroyed. A false return can come after some frames were already filled, so neither output
// is usable then.
bool ExtractTileSequence(const std::vector<const float*>& frames, const std::vector<int>& indices, int S, int tile,
                         int x0, int y0, std::vector<std::vector<float>>& storage,
                         std::vector<const float*>& tile_frames) {
    if (x0 < 0 || y0 < 0 || x0 >= S || y0 >= S || S <= 0 || tile <= 0) return false;
    storage.resize(indices.size());
    tile_frames.resize(indices.size());
    const size_t plane = static_cast<size_t>(S) * S;
    // With S = 1024, x0 = 900 and tile = 384, only 124 values per row are copied. The rest keep
    // the zeros from assign, and the row loop stops at the lower edge in the same way.
    const int cols = std::min(tile, S - x0);
    for (size_t k = 0; k < indices.size(); ++k) {
        const int f = indices[k];
        if (f < 0 || f >= static_cast<int>(frames.size()) || !frames[f]) return false;
        storage[k].assign(static_cast<size_t>(tile) * tile * 3, 0.0f);
        tile_frames[k] = storage[k].data();
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < tile && y0 + r < S; ++r)
                std::memcpy(storage[k].data() + (static_cast<size_t>(c) * tile + r) * tile,
                            frames[f] + c * plane + static_cast<size_t>(y0 + r) * S + x0, cols * sizeof(float));
    }
    return true;
}

bool ExtractTileSequence(const std::vector<std::vector<float>>& frames, const std::vector<int>& indices, int S,
                         int tile, int x0, int y0, std::vector<std::vector<float>>& storage,
                         std::vector<const float*>& tile_frames) {
    // A frame of the wrong size becomes a null pointer, which makes the call fail only if its
    // index is listed.
    std::vector<const float*> ptrs(frames.size(), nullptr);
    const size_t want = static_cast<size_t>(S > 0 ? S : 0) * (S > 0 ? S : 0) * 3;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].size() == want) ptrs[i] = frames[i].data();
    return ExtractTileSequence(ptrs, indices, S, tile, x0, y0, storage, tile_frames);
}

// Averages 1 - |dA - dB| / (dA + dB) over the usable pairs, so distances 3 and 1 score 0.5. Pairs
// with an index out of range or both ends on the centre are skipped, and a frame left with none
// scores 0.
std::vector<float> Frontality(const float* pos, int T, int V, const int32_t* a, const int32_t* b, int pairs,
                              int centre) {
    std::vector<float> out(static_cast<size_t>(std::max(T, 0)), 0.0f);
    if (centre < 0 || centre >= V || !pos || !a || !b || pairs <= 0 || T <= 0) return out;
    for (int t = 0; t < T; ++t) {
        const float* p = pos + static_cast<size_t>(t) * V * 2;
        const float cx = p[2 * centre], cy = p[2 * centre + 1];
        double sum = 0.0;
        int n = 0;
        for (int k = 0; k < pairs; ++k) {
            if (a[k] < 0 || a[k] >= V || b[k] < 0 || b[k] >= V) continue;
            const float dA = std::hypot(p[2 * a[k]] - cx, p[2 * a[k] + 1] - cy);
            const float dB = std::hypot(p[2 * b[k]] - cx, p[2 * b[k] + 1] - cy);
            // NaN distances fail this test and contribute nothing.
            if (static_cast<double>(dA) + static_cast<double>(dB) >= 1e-6) {
                sum += 1.0 - std::fabs(static_cast<double>(dA) - dB) / (static_cast<double>(dA) + dB);
                ++n;
            }
        }
        out[t] = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    }
    return out;
}

// Splits the clip into K equal bins and takes the best-scoring eligible frame of each, which
// spreads the references over time. The result is sorted and free of duplicates, so it can be
// shorter than K.
std::vector<int> PickReferences(const std::vector<float>& s, int max_refs, int margin) {
    const int n = static_cast<int>(s.size());
    std::vector<int> picks;
    if (n <= 0) return picks;
    const int K = max_refs < 1 ? 1 : std::min(max_refs, n < 4 ? 1 : n / 4);
    int lo = 0, hi = n - 1;
    // A margin that would leave no frame between the two ends is ignored, and the whole clip stays
    // open.
    if (2 * margin < n) {
        lo = margin;
        hi = n - margin - 1;
    }
    // Besides the margin, a frame needs more than two frames, itself included, towards at least
    // one end of the clip. In a three-frame clip this rules out only the middle one.
    auto eligible = [&](int j) { return j >= lo && j <= hi && (j + 1 > 2 || n - j > 2); };
    for (int k = 0; k < K; ++k) {
        // The 64-bit product keeps n * k from overflowing, and bin k ends exactly where bin k + 1
        // starts.
        const int a = static_cast<int>(static_cast<int64_t>(n) * k / K);
        const int e = static_cast<int>(static_cast<int64_t>(n) * (k + 1) / K);
        int pick = -1;
        float best = -1.0f;
        for (int j = a; j < e; ++j)
            if (eligible(j) && s[j] > best) {
                best = s[j];
                pick = j;
            }
        // Reached when a bin lies wholly in the margin or holds only NaN scores. The search widens
        // from the clamped bin centre, earlier frame first: with n = 40, margin 12 and K = 4, the
        // first bin's centre 5 is clamped to 12, which is taken.
        if (pick < 0) {
            const int mid = std::min(std::max((a + e) / 2, lo), hi);
            for (int d = 0; d < n && pick < 0; ++d) {
                if (mid - d >= 0 && eligible(mid - d)) pick = mid - d;
                else if (mid + d < n && eligible(mid + d)) pick = mid + d;
            }
        }
        // With fewer than three frames nothing is eligible; stay inside the clip.
        if (pick < 0) pick = std::min(std::max(lo, 0), n - 1);
        if (picks.empty() || picks.back() != pick) picks.push_back(pick);
    }
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    return picks;
}

std::vector<int> AssignReferences(const std::vector<int>& refs, int T) {
    std::vector<int> out(static_cast<size_t>(std::max(T, 0)), 0);
    for (int t = 0; t < T; ++t) out[t] = nearest_reference(refs, t);
    return out;
}

// Picks per frame the reference with the highest mean visibility, where vis[r] holds N values for
// each of T frames. Short or missing input leaves the answer at 0 throughout.
std::vector<int> AssignReferencesByVisconf(const std::vector<std::vector<float>>& vis, const std::vector<int>& refs,
                                           int T, int N, float hysteresis) {
    std::vector<int> out(static_cast<size_t>(std::max(T, 0)), 0);
    const size_t R = refs.size();
    if (R == 0 || N <= 0 || vis.size() < R) return out;
    for (size_t r = 0; r < R; ++r)
        if (vis[r].size() < static_cast<size_t>(T) * N) return out;
    std::vector<float> m(R);
    int prev = -1;
    for (int t = 0; t < T; ++t) {
        for (size_t r = 0; r < R; ++r) {
            float sum = 0.0f;
            const float* v = vis[r].data() + static_cast<size_t>(t) * N;
            for (int i = 0; i < N; ++i) sum += v[i];
            m[r] = sum / static_cast<float>(N);
        }
        int best = 0;
        float g = -1.0f;
        for (size_t r = 0; r < R; ++r)
            if (m[r] > g) {
                g = m[r];
                best = static_cast<int>(r);
            }
        int choice;
        // If no mean is above zero, nearness in time decides. Otherwise the previous choice stays
        // until it is beaten by at least the hysteresis, which stops flicker: at 0.1, a mean of
        // 0.75 does not displace 0.70, but 0.85 does.
        if (g <= 0.0f) choice = nearest_reference(refs, t);
        else if (prev >= 0 && prev != best && g - m[prev] < hysteresis) choice = prev;
        else choice = best;
        out[t] = choice;
        prev = choice;
    }
    return out;
}

// Shifts the tracks of each later reference so that they line up with reference 0, which stays
// put. Input of the wrong size returns early and leaves both pos and offsets untouched.
void ChainReferences(std::vector<std::vector<float>>& pos, const std::vector<std::vector<float>>& vis,
                     const std::vector<int>& choice, int T, int N, int half, float thr, std::vector<float>* offsets) {
    const size_t R = pos.size();
    if (N <= 0 || T <= 0 || R < 2 || vis.size() < R || choice.size() < static_cast<size_t>(T)) return;
    const size_t TN = static_cast<size_t>(T) * N;
    for (size_t r = 0; r < R; ++r)
        if (pos[r].size() < 2 * TN || vis[r].size() < TN) return;
    std::vector<float> off(2 * R, 0.0f);
    if (T >= 2) {
        for (size_t i = 1; i < R; ++i) {
            // f becomes the first frame where the choice passes from i - 1 to i. Without such a
            // frame the step stays zero and reference i inherits the offset of i - 1.
            int f = -1;
            for (int t = 1; t < T && f < 0; ++t)
                if (choice[t] == static_cast<int>(i) && choice[t - 1] == static_cast<int>(i) - 1) f = t;
            float sx = 0.0f, sy = 0.0f;
            if (f >= 0) {
                std::vector<float> dx, dy;
                for (int t = std::max(f - half, 0); t <= std::min(f + half, T - 1); ++t)
                    for (int k = 0; k < N; ++k) {
                        const size_t j = static_cast<size_t>(t) * N + k;
                        if (vis[i - 1][j] > thr && vis[i][j] > thr) {
                            dx.push_back(pos[i - 1][2 * j] - pos[i][2 * j]);
                            dy.push_back(pos[i - 1][2 * j + 1] - pos[i][2 * j + 1]);
                        }
                    }
                if (!dx.empty()) {
                    // The median keeps a few bad tracks from pulling the shift. x and y are taken
                    // separately, and an even count uses the upper middle value: {1, 4} gives 4.
                    std::nth_element(dx.begin(), dx.begin() + dx.size() / 2, dx.end());
                    std::nth_element(dy.begin(), dy.begin() + dy.size() / 2, dy.end());
                    sx = dx[dx.size() / 2];
                    sy = dy[dy.size() / 2];
                }
            }
            // Steps are measured on unshifted positions, so they must be summed: x steps of 3 and
            // -1 give offsets 3 and 2. Moving pos inside this loop would count earlier steps
            // twice.
            off[2 * i] = off[2 * (i - 1)] + sx;
            off[2 * i + 1] = off[2 * (i - 1) + 1] + sy;
        }
        for (size_t r = 1; r < R; ++r)
            for (size_t j = 0; j < TN; ++j) {
                pos[r][2 * j] += off[2 * r];
                pos[r][2 * j + 1] += off[2 * r + 1];
            }
    }
    if (offsets) *offsets = off;
}

}  // namespace at
