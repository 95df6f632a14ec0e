/*
 * Reads and writes head tracks as packed .kxtrack files and moves finished files into place beside
 * each other. Loading goes strictly front to back, because the version decides which header fields
 * and which per-frame values follow. Saving checks the whole track before building any bytes,
 * picks a version from what the solved frames contain, then lays the fields out in the order the
 * loader takes them. Both directions refuse a solved frame with a non-finite value but accept an
 * unsolved one after zeroing such values. The remaining functions rescale a camera, infer a plate
 * size and derive sibling file names, and keep no state between calls.
 */
#include "effect/actions/track_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "effect/actions/packed_file_io.h"

namespace kx2 {

namespace {

constexpr char kTrackMagic[4] = {'K', 'X', 'T', 'K'};
// Bits of the flags word, which exists from version 3 on. The loader honours the body-pin bit only
// from version 4 and the teeth bit only from version 5, the versions whose records have room for
// those values.
constexpr uint32_t kFlagOrtho = 1u;
constexpr uint32_t kFlagBodyPin = 2u;
constexpr uint32_t kFlagTeeth = 4u;

void set_err(std::string* err, const std::string& msg) {
    if (err) *err = msg;
}

void clear_track(TrackSidecar& sc) { sc = TrackSidecar{}; }

// Finite when the exponent bits are not all set; no early exit, so the loop
// runs as wide as the machine allows.
bool all_finite(const double* v, size_t n) {
    uint64_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t u;
        std::memcpy(&u, v + i, 8);
        // Infinity and NaN are the only doubles with all eleven exponent bits set. For example 1.0
        // is 0x3FF0000000000000, so the masked value differs and adds 0.
        bad |= static_cast<uint64_t>((u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull);
    }
    return bad == 0;
}

template <size_t N>
bool all_finite(const std::array<double, N>& a) {
    return all_finite(a.data(), N);
}

bool all_finite(const std::vector<double>& a) { return all_finite(a.data(), a.size()); }

bool frame_finite(const TrackSidecarFrame& f) {
    // The valid flag is not looked at here; the save path asks this only of solved frames.
    return all_finite(f.R) && all_finite(f.t) && all_finite(f.expression) && all_finite(f.joints) &&
           all_finite(f.neck_t) && std::isfinite(f.teeth_mm);
}

bool camera_finite(const CameraK& K) {
    return std::isfinite(K.fx) && std::isfinite(K.fy) && std::isfinite(K.cx) && std::isfinite(K.cy);
}

// An unsolved frame carries no pose, so whatever numbers it holds are
// replaced by zeros rather than refusing the file over them.
template <size_t N>
void zero_non_finite(std::array<double, N>& a) {
    for (double& v : a)
        if (!std::isfinite(v)) v = 0.0;
}

void zero_non_finite(TrackSidecarFrame& f) {
    zero_non_finite(f.R);
    zero_non_finite(f.t);
    zero_non_finite(f.joints);
    zero_non_finite(f.neck_t);
    // expression is a vector, so the array overload above does not take it and the loop is
    // repeated here.
    for (double& v : f.expression)
        if (!std::isfinite(v)) v = 0.0;
    if (!std::isfinite(f.teeth_mm)) f.teeth_mm = 0.0;
}

// n little-endian doubles from p; returns the byte after them. `bad` gains
// a non-zero bit for every value that is not finite (all exponent bits set).
const uint8_t* take_f64s(const uint8_t* p, double* dst, size_t n, uint64_t& bad) {
    for (size_t i = 0; i < n; ++i) {
        uint64_t u = 0;
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            // The packed record starts with a single byte, so p is generally not aligned for a
            // double; memcpy reads it correctly anyway.
            std::memcpy(&u, p + 8 * i, 8);
        } else {
            // On a big-endian machine the value is assembled byte by byte, lowest first: 00 00 00
            // 00 00 00 F0 3F becomes 0x3FF0000000000000, which is 1.0.
            for (int b = 0; b < 8; ++b) u |= static_cast<uint64_t>(p[8 * i + b]) << (8 * b);
        }
        // Ored in rather than assigned, so the loader can pass one variable through every field of
        // a record and test it once at the end.
        bad |= static_cast<uint64_t>((u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull);
        std::memcpy(dst + i, &u, 8);
    }
    return p + 8 * n;
}

// The text passed as what must end inside an open parenthesis, which is closed here: "truncated
// .kxtrack (frame " with i = 12 gives "truncated .kxtrack (frame 12): " and the path.
std::string frame_message(const char* what, size_t i, const std::string& path) {
    return std::string(what) + std::to_string(i) + "): " + path;
}

}  // namespace

// Magic, version and frame count take 4 bytes each and the camera 32, which makes 44. Version 2
// adds two 4-byte plate sides (52) and version 3 the flags word (56). The identity that follows is
// not included.
size_t track_file_header_bytes(uint32_t version) {
    if (version <= 1) return 44;
    if (version == 2) return 52;
    return 56;
}

// One valid byte plus 407 doubles gives 3257 bytes; the neck translation raises that to 3281 and
// the teeth value to 3289. The teeth flag matters as well as the version, since a version 5 file
// without it has no teeth field.
size_t track_file_record_bytes(uint32_t version, bool teeth) {
    size_t n = 1 + 8 * (9 + 3 + kExpressionDim + kTrackJointValues);  // 3257
    if (version >= 4) n += 24;
    if (version >= 5 && teeth) n += 8;
    return n;
}

int32_t plate_side_from_centre(double c) {
    if (!std::isfinite(c)) return 0;
    // A centre of 960 gives 1920, while 0.2 rounds to 0 and counts as unusable. The upper limit is
    // tested before the cast because converting an out-of-range double to int32_t is undefined.
    const double side = std::round(2.0 * c);  // halves away from zero
    if (side <= 0.0 || side > static_cast<double>(std::numeric_limits<int32_t>::max())) return 0;
    return static_cast<int32_t>(side);
}

bool LoadTrackSidecar(TrackSidecar& out, const std::string& path, std::string* err) {
    // Resetting first keeps loaded false on every failing return. A failure in the header can
    // still leave camera or plate values in out, so callers must go by the result or by loaded.
    clear_track(out);
    PackedReader in;
    if (!in.open(path)) {
        set_err(err, "cannot open " + path);
        return false;
    }
    char magic[4];
    // The magic has no terminating zero, so both sides are built with an explicit length of 4.
    if (!in.bytes(magic, 4) || std::string(magic, 4) != std::string(kTrackMagic, 4)) {
        set_err(err, "not an .kxtrack file: " + path);
        return false;
    }
    uint32_t version = 0;
    int32_t n = 0;
    if (!in.u32(version) || !in.i32(n)) {
        set_err(err, "truncated .kxtrack header: " + path);
        return false;
    }
    if (version < 1 || version > kTrackFileNewestVersion) {
        set_err(err, "unsupported .kxtrack version " + std::to_string(version) + " (this build reads 1.." +
                         std::to_string(kTrackFileNewestVersion) + "): " + path);
        return false;
    }
    // Negative counts are refused here too, which is what makes the later casts of n to unsigned
    // types correct.
    if (n <= 0) {
        set_err(err, "empty .kxtrack (0 frames): " + path);
        return false;
    }
    double k[4];
    if (!in.f64s(k, 4)) {
        set_err(err, "truncated .kxtrack (camera): " + path);
        return false;
    }
    out.K = CameraK{k[0], k[1], k[2], k[3]};
    if (!camera_finite(out.K)) {
        set_err(err, "non-finite camera in .kxtrack: " + path);
        return false;
    }
    if (version >= 2) {
        if (!in.i32(out.plate_w) || !in.i32(out.plate_h)) {
            set_err(err, "truncated .kxtrack (plate size): " + path);
            return false;
        }
    }
    if (version >= 3) {
        uint32_t flags = 0;
        if (!in.u32(flags)) {
            set_err(err, "truncated .kxtrack (flags): " + path);
            return false;
        }
        // A bit that is set in a version too old for it is ignored. A version 3 file with the
        // teeth bit is therefore still read with 3257-byte records.
        out.ortho = (flags & kFlagOrtho) != 0;
        out.body_pin_track = (flags & kFlagBodyPin) != 0 && version >= 4;
        out.teeth = (flags & kFlagTeeth) != 0 && version >= 5;
    }
    // Version 1 has no plate size and later files may store a non-positive one. Both fall back to
    // the principal point, and the side stays 0 if that is unusable as well.
    if (out.plate_w <= 0) out.plate_w = plate_side_from_centre(out.K.cx);
    if (out.plate_h <= 0) out.plate_h = plate_side_from_centre(out.K.cy);

    // The length is checked before the read, which is why the result of f64s below is not tested.
    if (in.remaining() < 8u * kIdentityDim) {
        set_err(err, "truncated .kxtrack (identity): " + path);
        return false;
    }
    out.identity.assign(kIdentityDim, 0.0);
    in.f64s(out.identity.data(), kIdentityDim);
    if (!all_finite(out.identity)) {
        out.identity.clear();
        set_err(err, "non-finite identity in .kxtrack: " + path);
        return false;
    }

    // The frame count is trusted only as far as the file can back it: a
    // count the bytes cannot hold fails at the first frame that is short.
    const bool has_neck = version >= 4;
    const bool has_teeth = out.teeth;
    const uint64_t rec = track_file_record_bytes(version, has_teeth);
    // Integer division counts complete records, and bytes after the last needed one are ignored.
    // With 100 frames promised, 3257-byte records and 100,000 bytes left, whole is 30 and the
    // message names frame 30, the first one cut short.
    const uint64_t whole = in.remaining() / rec;
    if (whole < static_cast<uint64_t>(n)) {
        const std::string msg = frame_message("truncated .kxtrack (frame ", static_cast<size_t>(whole), path);
        clear_track(out);
        set_err(err, msg);
        return false;
    }
    // Allocation waits until the bytes are known to exist, so a damaged count cannot request a
    // huge array.
    out.frames.resize(static_cast<size_t>(n));
    // Records are read a block at a time and the values taken out of them.
    const size_t per_block = 256;
    std::vector<uint8_t> block;
    double expression[kExpressionDim];
    for (size_t i = 0; i < out.frames.size(); ++i) {
        const size_t in_block = i % per_block;
        // A new block is read at frames 0, 256, 512 and so on, and the last one is shorter: 600
        // frames end with a block of 88.
        if (in_block == 0) {
            const size_t count = std::min(per_block, out.frames.size() - i);
            block.resize(count * static_cast<size_t>(rec));
            if (!in.bytes(block.data(), block.size())) {
                const std::string msg = frame_message("truncated .kxtrack (frame ", i, path);
                clear_track(out);
                set_err(err, msg);
                return false;
            }
        }
        TrackSidecarFrame& f = out.frames[i];
        const uint8_t* p = block.data() + in_block * static_cast<size_t>(rec);
        const uint8_t valid = *p++;
        uint64_t bad = 0;
        // p moves through the record field by field, so these calls must keep the order in which
        // SaveTrackSidecar writes.
        p = take_f64s(p, f.R.data(), 9, bad);
        p = take_f64s(p, f.t.data(), 3, bad);
        p = take_f64s(p, expression, kExpressionDim, bad);
        f.expression.assign(expression, expression + kExpressionDim);
        p = take_f64s(p, f.joints.data(), kTrackJointValues, bad);
        if (has_neck) p = take_f64s(p, f.neck_t.data(), 3, bad);
        if (has_teeth) take_f64s(p, &f.teeth_mm, 1, bad);
        f.valid = valid != 0;
        // Only a solved frame can make the file fail; bad is disregarded for an unsolved one.
        if (!f.valid) {
            zero_non_finite(f);
        } else if (bad != 0) {
            const std::string msg = frame_message("non-finite value in .kxtrack (frame ", i, path);
            clear_track(out);
            set_err(err, msg);
            return false;
        }
    }
    out.num_frames = n;
    // Set only after every frame has passed, so loaded marks a complete track.
    out.loaded = true;
    return true;
}

bool SaveTrackSidecar(const TrackSidecar& sc_in, const std::string& path, std::string* err) {
    if (sc_in.num_frames <= 0 || static_cast<size_t>(sc_in.num_frames) != sc_in.frames.size()) {
        set_err(err, "SaveTrackSidecar: num_frames does not match frames.size()");
        return false;
    }
    if (sc_in.identity.size() != static_cast<size_t>(kIdentityDim)) {
        set_err(err, "SaveTrackSidecar: identity is not kIdentityDim long");
        return false;
    }
    for (const TrackSidecarFrame& f : sc_in.frames) {
        // Records have a fixed size, so an expression of another length would shift every value
        // after it in the file.
        if (f.expression.size() != static_cast<size_t>(kExpressionDim)) {
            set_err(err, "SaveTrackSidecar: a frame's expression is not kExpressionDim long");
            return false;
        }
    }
    // A file the reader would refuse is not written at all.
    if (!camera_finite(sc_in.K) || !all_finite(sc_in.identity)) {
        set_err(err, "SaveTrackSidecar: camera or identity holds a value that is not finite");
        return false;
    }
    for (size_t i = 0; i < sc_in.frames.size(); ++i) {
        if (sc_in.frames[i].valid && !frame_finite(sc_in.frames[i])) {
            set_err(err, "SaveTrackSidecar: frame " + std::to_string(i) + " holds a value that is not finite");
            return false;
        }
    }
    const TrackSidecar& sc = sc_in;
    int32_t plate_w = sc.plate_w, plate_h = sc.plate_h;
    // Inferred sides go into the file only; the caller's track is left unchanged.
    if (plate_w <= 0) plate_w = plate_side_from_centre(sc.K.cx);
    if (plate_h <= 0) plate_h = plate_side_from_centre(sc.K.cy);
    if (plate_w <= 0 || plate_h <= 0) {
        set_err(err, "SaveTrackSidecar: plate_w/plate_h are 0 and cannot be inferred from K");
        return false;
    }

    // Neck and teeth are decided from the solved frames' values, not from body_pin_track or teeth
    // in the track. Values in unsolved frames do not count.
    bool neck = false;
    bool teeth = false;
    for (const TrackSidecarFrame& f : sc.frames) {
        if (!f.valid) continue;
        for (double v : f.neck_t)
            if (v != 0.0) neck = true;
        if (f.teeth_mm > 0.0) teeth = true;
    }
    // The highest feature present sets the version. An ortho track with neck values becomes
    // version 4 with flags 3; a perspective track with teeth alone becomes version 5 with flags 4,
    // and its neck values are still written, as zeros for solved frames.
    const uint32_t version = teeth ? 5u : neck ? 4u : sc.ortho ? 3u : 2u;
    const uint32_t flags = (sc.ortho ? kFlagOrtho : 0u) | (neck ? kFlagBodyPin : 0u) | (teeth ? kFlagTeeth : 0u);

    PackedWriter w;
    // The sum is the full file size: one version 2 frame needs 52 + 2024 + 3257 = 5333 bytes.
    w.reserve(track_file_header_bytes(version) + 8 * kIdentityDim +
              sc.frames.size() * track_file_record_bytes(version, teeth));
    w.bytes(kTrackMagic, 4);
    w.u32(version);
    w.i32(sc.num_frames);
    w.f64(sc.K.fx);
    w.f64(sc.K.fy);
    w.f64(sc.K.cx);
    w.f64(sc.K.cy);
    w.i32(plate_w);
    w.i32(plate_h);
    if (version >= 3) w.u32(flags);
    w.f64s(sc.identity.data(), sc.identity.size());
    // Kept outside the loop so that the expression buffer can be reused from one unsolved frame to
    // the next.
    TrackSidecarFrame cleaned;
    for (const TrackSidecarFrame& given : sc.frames) {
        // Only an unsolved frame may hold values that are not finite; its
        // copy is cleaned, solved frames are written as they are.
        const TrackSidecarFrame* fp = &given;
        if (!given.valid) {
            cleaned = given;
            zero_non_finite(cleaned);
            fp = &cleaned;
        }
        const TrackSidecarFrame& f = *fp;
        w.u8(f.valid ? 1 : 0);
        w.f64s(f.R.data(), 9);
        w.f64s(f.t.data(), 3);
        w.f64s(f.expression.data(), f.expression.size());
        w.f64s(f.joints.data(), f.joints.size());
        if (version >= 4) w.f64s(f.neck_t.data(), 3);
        if (teeth) w.f64(f.teeth_mm);
    }
    // The size is checked on publishing; the header read back from the
    // temporary shows the file is the one just built.
    return w.publish(path, err, [&sc, version](const std::string& tmp) {
        PackedReader in;
        char magic[4];
        uint32_t v = 0;
        int32_t n = 0;
        return in.open(tmp) && in.bytes(magic, 4) && std::memcmp(magic, kTrackMagic, 4) == 0 && in.u32(v) &&
               v == version && in.i32(n) && n == sc.num_frames;
    });
}

bool PublishTrackSidecarPair(const std::string& staged_track, const std::string& final_track,
                             const std::string& staged_attracks, const std::string& final_attracks,
                             bool has_attracks, std::string* err) {
    const std::string bak_track = final_track + ".bak";
    const std::string bak_attracks = final_attracks + ".bak";
    // Leftover backups are cleared first, because on Windows rename fails when the target already
    // exists.
    std::remove(bak_track.c_str());
    std::remove(bak_attracks.c_str());

    const bool had_track = file_exists(final_track);
    const bool had_attracks = file_exists(final_attracks);
    bool track_backed = false;
    bool attracks_backed = false;
    if (had_track) {
        if (std::rename(final_track.c_str(), bak_track.c_str()) != 0) {
            set_err(err, "cannot stage previous .kxtrack");
            return false;
        }
        track_backed = true;
    }
    // This happens even when has_attracks is false. On success the old .attracks is then deleted
    // with its backup, so it does not stay beside a track it was not made for.
    if (had_attracks) {
        if (std::rename(final_attracks.c_str(), bak_attracks.c_str()) != 0) {
            // The track was already moved aside, so it is put back before giving up.
            if (track_backed) std::rename(bak_track.c_str(), final_track.c_str());
            set_err(err, "cannot stage previous .attracks");
            return false;
        }
        attracks_backed = true;
    }
    const bool track_placed = std::rename(staged_track.c_str(), final_track.c_str()) == 0;
    bool attracks_placed = false;
    if (has_attracks) attracks_placed = std::rename(staged_attracks.c_str(), final_attracks.c_str()) == 0;

    if (track_placed && (!has_attracks || attracks_placed)) {
        std::remove(bak_track.c_str());
        std::remove(bak_attracks.c_str());
        return true;
    }
    // New files are removed first to free the names for the backups. A staged file that had
    // already been placed is gone after this, so a retry needs it written again.
    if (track_placed) std::remove(final_track.c_str());
    if (attracks_placed) std::remove(final_attracks.c_str());
    if (track_backed) std::rename(bak_track.c_str(), final_track.c_str());
    if (attracks_backed) std::rename(bak_attracks.c_str(), final_attracks.c_str());
    set_err(err, "could not publish sidecar pair; previous files restored");
    return false;
}

void ScaleCameraK(CameraK& K, int from_w, int from_h, int to_w, int to_h) {
    // A side that is zero or negative leaves K unchanged, which also avoids dividing by zero.
    if (from_w <= 0 || from_h <= 0 || to_w <= 0 || to_h <= 0) return;
    if (from_w == to_w && from_h == to_h) return;
    // Each axis has its own factor: going from 1920x1080 to 960x1080 halves fx and cx but keeps fy
    // and cy.
    const double sx = static_cast<double>(to_w) / from_w;
    const double sy = static_cast<double>(to_h) / from_h;
    K.fx *= sx;
    K.cx *= sx;
    K.fy *= sy;
    K.cy *= sy;
}

}  // namespace kx2

std::string kx2_sibling_path(const std::string& path, const char* ext) {
    const std::string e = ext ? ext : "";
    const size_t sep = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    // The dot counts only after the last separator. "shot.v2.kxtrack" with ".kxlmk" gives
    // "shot.v2.kxlmk", while "a.b/shot" has its dot in the folder name and gets the extension
    // appended.
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) return path.substr(0, dot) + e;
    return path + e;
}
