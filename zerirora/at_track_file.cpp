/*
 * Stores a track set as a 20-byte header (magic, version, frames, tracks, atlas side), then birth
 * and position floats, then one visibility byte per frame and track, with numbers in little-endian
 * order. SaveTracks writes to a temporary path and hands it to commit_temp_file. LoadTracks checks
 * the header, the size limits and the file length before it allocates, then checks the values, and
 * marks the set loaded as its last step. Writer and reader must agree on field order, since
 * nothing in the file labels the blocks.
 */
#include "zerirora/at_track_file.h"

#include "src/temp_file.h"
#include "zerirora/at_fold_cache.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

namespace at {
namespace {

constexpr char kMagic[4] = {'A', 'T', 'R', 'K'};
constexpr uint32_t kVersion = 1;

// Always returns false, so a caller can set the message and leave in one statement; error may be
// null.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

void put_u32(std::FILE* f, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

uint32_t get_u32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The float's bits are copied, not converted, so the NaNs that mark missing positions survive the
// round trip.
void put_floats(std::FILE* f, const std::vector<float>& v) {
    // Written byte by byte in little-endian order so the file does not
    // depend on the host's byte order.
    std::vector<unsigned char> buf(v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &v[i], 4);
        buf[4 * i] = static_cast<unsigned char>(u);
        buf[4 * i + 1] = static_cast<unsigned char>(u >> 8);
        buf[4 * i + 2] = static_cast<unsigned char>(u >> 16);
        buf[4 * i + 3] = static_cast<unsigned char>(u >> 24);
    }
    if (!buf.empty()) std::fwrite(buf.data(), 1, buf.size(), f);
}

// Reads as many floats as v already holds, so the caller must resize it first. A short read
// returns false with v unchanged.
bool get_floats(std::FILE* f, std::vector<float>& v) {
    std::vector<unsigned char> buf(v.size() * 4);
    if (!buf.empty() && std::fread(buf.data(), 1, buf.size(), f) != buf.size()) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        const uint32_t u = get_u32(&buf[4 * i]);
        std::memcpy(&v[i], &u, 4);
    }
    return true;
}

}  // namespace

// Turns the result of the hostweave commit into a message, keeping a failed rename apart from a
// failed write.
bool commit_temp_file(std::FILE* file, const std::string& temp_path, const std::string& target_path,
                      std::string* error) {
    switch (hostweave::commit_temp_file(file, temp_path, target_path)) {
        case hostweave::TempCommit::ok: return true;
        case hostweave::TempCommit::rename_failed: return fail(error, "cannot replace " + target_path);
        case hostweave::TempCommit::write_failed: break;
    }
    return fail(error, "write failed: " + target_path);
}

bool SaveTracks(const Tracks& tracks, const std::string& path, std::string* error) {
    // Checked before the temporary is opened, so an incomplete set creates no file.
    if (!tracks_complete(tracks)) return fail(error, "invalid track set");
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(error, "cannot write " + path);
    std::fwrite(kMagic, 1, 4, f);
    put_u32(f, kVersion);
    put_u32(f, static_cast<uint32_t>(tracks.frames));
    put_u32(f, static_cast<uint32_t>(tracks.tracks));
    put_u32(f, static_cast<uint32_t>(tracks.atlas_side));
    put_floats(f, tracks.birth);
    put_floats(f, tracks.pos);
    std::fwrite(tracks.vis.data(), 1, tracks.vis.size(), f);
    // The fwrite results above are not looked at one by one; a write error is reported only
    // through this call.
    return commit_temp_file(f, tmp, path, error);
}

bool LoadTracks(Tracks& tracks, const std::string& path, std::string* error) {
    // Clearing first means that even a failed open leaves no tracks from an earlier load.
    clear_tracks(tracks);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(error, "cannot open " + path);
    unsigned char head[20];
    if (std::fread(head, 1, sizeof head, f) != sizeof head || std::memcmp(head, kMagic, 4) != 0) {
        std::fclose(f);
        return fail(error, "not an .attracks file: " + path);
    }
    const uint32_t version = get_u32(head + 4);
    const int32_t T = static_cast<int32_t>(get_u32(head + 8));
    const int32_t N = static_cast<int32_t>(get_u32(head + 12));
    const int32_t S = static_cast<int32_t>(get_u32(head + 16));
    if (version != kVersion) {
        std::fclose(f);
        return fail(error, "unsupported .attracks version");
    }
    // Two positive 32-bit counts multiply to less than 2^62, so the product cannot wrap. A
    // negative count is taken as 0 here and refused by the next test.
    const uint64_t tn = static_cast<uint64_t>(T > 0 ? T : 0) * static_cast<uint64_t>(N > 0 ? N : 0);
    if (T <= 0 || N <= 0 || S <= 1 || tn >= (uint64_t(1) << 61)) {
        std::fclose(f);
        return fail(error, "empty track set");
    }
    // The same limits as the fold cache the tracks become: a side beyond them
    // would size atlas-wide tables.
    if (static_cast<uint32_t>(S) > kFoldCacheMaxSide || tn > static_cast<uint64_t>(kFoldCacheMaxFrameTracks)) {
        std::fclose(f);
        return fail(error, ".attracks sizes out of range");
    }
    // Check the announced sizes (20 + 8N + 9TN bytes) against the file before
    // allocating, so a corrupt header cannot ask for gigabytes. Dividing the
    // bytes present instead of multiplying the counts cannot wrap.
    bool short_file = true;
    // A failed seek or tell leaves short_file true and the file is refused.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        if (end >= 20) {
            const uint64_t rest = static_cast<uint64_t>(end) - 20;
            const uint64_t n = static_cast<uint64_t>(N);
            // The first test must come first, as it keeps rest - 8 * n from wrapping below zero.
            // With T = 2 and N = 3 a full file has 98 bytes: rest is 78 and (78 - 24) / 9 = 6
            // matches tn. At 97 bytes the quotient drops to 5 and the file is refused. Extra bytes
            // at the end are accepted.
            short_file = n > rest / 8 || tn > (rest - 8 * n) / 9;
        }
    }
    // The size check left the position at the end of the file, so reading must be set back to just
    // past the header.
    if (short_file || std::fseek(f, 20, SEEK_SET) != 0) {
        std::fclose(f);
        return fail(error, "truncated .attracks file");
    }
    bool ok = false;
    try {
        // These sizes also tell the reads below how much to take from the file.
        tracks.birth.resize(2 * static_cast<size_t>(N));
        tracks.pos.resize(2 * static_cast<size_t>(tn));
        tracks.vis.resize(static_cast<size_t>(tn));
        ok = get_floats(f, tracks.birth) && get_floats(f, tracks.pos) &&
             std::fread(tracks.vis.data(), 1, tracks.vis.size(), f) == tracks.vis.size();
    } catch (const std::exception&) {
        // Out of memory for a set the file does hold: refused like a bad file.
        std::fclose(f);
        clear_tracks(tracks);
        return fail(error, "cannot hold .attracks data in memory");
    }
    std::fclose(f);
    if (!ok) {
        clear_tracks(tracks);
        return fail(error, "truncated .attracks file");
    }
    // A birth outside the number line or an infinite position cannot be
    // addressed on the atlas; missing positions are quiet NaNs and pass.
    for (float v : tracks.birth)
        if (!std::isfinite(v)) {
            clear_tracks(tracks);
            return fail(error, "invalid .attracks data");
        }
    for (float v : tracks.pos)
        if (std::isinf(v)) {
            clear_tracks(tracks);
            return fail(error, "invalid .attracks data");
        }
    // The counts are set only after the data has passed, so a refused file never leaves sizes
    // without matching arrays.
    tracks.frames = T;
    tracks.tracks = N;
    tracks.atlas_side = S;
    tracks.loaded = true;
    return true;
}

// Folder "out/" and stem "clip" give "out/alltracker/clip.attracks". An empty folder gets no
// leading slash, which keeps the path relative.
std::string SidecarPath(const std::string& folder, const std::string& stem) {
    std::string out = folder;
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    return out + "alltracker/" + stem + ".attracks";
}

}  // namespace at
