// Writes the fuzz seeds of the readers whose files this code base writes
// itself, each through its own writer, into OUT/NAME/ (one folder per fuzz
// target). scripts/fuzz.sh --seeds runs it and copies the result into
// tests/fuzz/corpus; the archives come from the fixture generators instead.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "effect/actions/landmark_file.h"
#include "effect/actions/track_file.h"
#include "effect/records/analysis_records.h"
#include "effect/records/vez_records.h"
#include "pins/pin_record.h"
#include "src/ofx/arb_frames.h"
#include "tools/ofxhost/image_io.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_track_file.h"
#include "zerirora/at_tracks.h"
#include "zerirora/hlpkg.h"

namespace {

// Builds small hand-made values, passes them to the writers of their formats and stores the files
// in one folder per fuzz target. main creates a target's folder before it writes into it. A failed
// write is counted here by check and does not stop the run, so the remaining seeds are still
// written and the count decides the exit code. Pin data, UV data, records and packed text are
// first built as bytes in memory and then stored by write_bytes.
int g_failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", what.c_str());
        ++g_failures;
    }
}

// Makes only these two levels, so the parent of out must exist. The mkdir results are ignored
// because out is normally there from the second call on; a folder that really could not be made
// shows up as a failed write in check.
std::string folder(const std::string& out, const std::string& name) {
    const std::string d = out + "/" + name;
    mkdir(out.c_str(), 0755);
    mkdir(d.c_str(), 0755);
    return d;
}

// The close is checked as well as the write, since buffered data may fail to reach the disk only
// then. An empty b gives an empty file and counts as success.
bool write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// Fills birth with N pairs, pos with T * N pairs and vis with T * N flags, frame by frame. T = 2
// and N = 3 give 6 birth floats, 12 pos floats and 6 flags.
at::Tracks small_tracks(int T, int N, int S) {
    at::Tracks t;
    t.frames = T;
    t.tracks = N;
    t.atlas_side = S;
    for (int i = 0; i < N; ++i) {
        t.birth.push_back(1.5f + i);
        t.birth.push_back(2.25f * i);
    }
    for (int f = 0; f < T; ++f)
        for (int i = 0; i < N; ++i) {
            t.pos.push_back(1.0f + f + i);
            // Track 0 gets a NaN in frame 1 although its vis flag there is 1. A set with a single
            // frame never reaches this case.
            t.pos.push_back(f == 1 && i == 0 ? __builtin_nanf("") : 0.5f * i);
            t.vis.push_back(static_cast<uint8_t>((f + i) % 2));
        }
    t.loaded = true;
    return t;
}

// The array lengths fit the counts and must change with them: 3 anchors for 3 tracks, 5 regions
// for 5 verts, 6 vis flags for 2 frames of 3 tracks, and 16 mask cells for an atlas side of 4.
at::FoldCache small_fold(bool with_mask) {
    at::FoldCache c;
    c.frames = 2;
    c.tracks = 3;
    c.verts = 5;
    c.t0 = 0.5;
    c.anchor = {0, 2, 4};
    for (int k = 0; k < 12; ++k) c.residual.push_back(k == 3 ? __builtin_nanf("") : 0.125f * k);
    c.region = {0, 1, 1, 2, 0};
    c.gain = 1.5f;
    c.subdiv = 1;
    c.atlas_side = 4;
    c.birth = {1, 1, 2, 2, 3, 3};
    for (int k = 0; k < 12; ++k) c.offset.push_back(0.25f * k);
    // Left empty otherwise, so the two seeds cover a cache with and without a mask.
    if (with_mask) c.atlas_mask.assign(16, 1);
    c.vis = {1, 0, 1, 1, 1, 0};
    c.valid = true;
    return c;
}

// The hash fields hold plain distinct numbers, not hashes of the content. The arrays follow the
// counts: 2 frames of 3 vertices with 2 values each make 12 verts, and 2 atlases of 4 by 4 with 3
// channels make 96 bytes.
kx2::ZeriroraPackage small_package() {
    kx2::ZeriroraPackage p;
    kx2::PackageIdentity& id = p.identity;
    id.all640_hash = 11;
    id.first_frame = 0;
    id.frame_count = 2;
    id.plate_width = 64;
    id.plate_height = 48;
    id.atlas_size = 4;
    id.mesh_hash = 12;
    id.uv_layout_hash = 13;
    id.source_hash = 14;
    id.model_hash = 15;
    id.settings_hash = 16;
    id.frames_hash = 17;
    p.vertex_count = 3;
    for (int k = 0; k < 2 * 3 * 2; ++k) p.verts.push_back(0.5f * k);
    // The cast keeps the low 8 bits, so the values wrap: k = 37 gives 259, stored as 3.
    for (int k = 0; k < 2 * 4 * 4 * 3; ++k) p.atlas.push_back(static_cast<uint8_t>(k * 7));
    p.birth_mask.assign(16, 1);
    p.frontality = {0.9f, 0.8f};
    p.reference_candidates = {1};
    return p;
}

// A pin record with its empty tail left off (the fuzz target pads it back).
std::vector<uint8_t> pin_seed() {
    // The braces give the fields not set below a defined value, so none is indeterminate when the
    // record is turned into bytes.
    kx2::pins::PinArb arb{};
    arb.magic = kx2::pins::kPinMagic;
    arb.version = kx2::pins::kPinVersion;
    arb.pin_count = 2;
    arb.pins[0].vertex = 10;
    arb.pins[0].enabled = 1;
    arb.pins[0].key_count = 1;
    arb.pins[0].keys[0].time = 0.5;
    arb.pins[0].keys[0].offset[0] = 0.25f;
    arb.pins[1].vertex = 20;
    arb.pins[1].kind = 1;
    arb.pins[1].enabled = 1;
    arb.pins[1].default_index = -1;
    // The trimming may stop inside a multi-byte field, which does no harm: zeros padded back to
    // the full record size restore the same bytes.
    std::vector<uint8_t> b = kx2::pins::pin_record_bytes(arb);
    while (!b.empty() && b.back() == 0) b.pop_back();
    return b;
}

// The values cycle through 0, 0.25, 0.5, 0.75 and 1. A cycle of five over four channels shifts by
// one per pixel, so pixel 0 starts at 0 and pixel 1 at 1.
ofxhost::FloatImage small_image(int w, int h) {
    ofxhost::FloatImage img;
    img.width = w;
    img.height = h;
    for (int k = 0; k < w * h * 4; ++k) img.rgba.push_back((k % 5) * 0.25f);
    return img;
}

// An ortho track has one frame, any other has two. The vectors are sized by kIdentityDim and
// kExpressionDim, so they follow those constants.
kx2::TrackSidecar small_track(bool ortho, bool teeth) {
    kx2::TrackSidecar t;
    const int frames = ortho ? 1 : 2;
    t.num_frames = frames;
    t.K = {800.0, 800.0, 320.0, 240.0};
    t.plate_w = 640;
    t.plate_h = 480;
    t.identity.assign(kx2::kIdentityDim, 0.0);
    t.identity[0] = 0.5;
    t.ortho = ortho;
    t.teeth = teeth;
    for (int f = 0; f < frames; ++f) {
        kx2::TrackSidecarFrame fr;
        // Only the first frame is valid, so the two-frame seed also carries an invalid one.
        fr.valid = f == 0;
        fr.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        fr.t = {0.0, 0.0, ortho ? 1.0 : 0.6};
        fr.expression.assign(kx2::kExpressionDim, 0.0);
        fr.expression[1] = 0.25;
        fr.teeth_mm = teeth ? 1.5 : 0.0;
        t.frames.push_back(fr);
    }
    t.loaded = true;
    return t;
}

// The outer vectors have one entry per frame. Frame 0 pairs four landmark numbers with two
// weights; frame 1 has no landmarks but keeps its body point, which covers a frame that is only
// partly filled.
kx2::LmkSidecar small_landmarks() {
    kx2::LmkSidecar l;
    l.num_frames = 2;
    l.plate_w = 640;
    l.plate_h = 480;
    l.landmarks = {{10.0, 20.0, 30.0, 40.0}, {}};
    l.landmark_weights = {{1.0, 0.5}, {}};
    l.body_points = {{1.f, 2.f}, {3.f, 4.f}};
    l.body_scores = {{0.9f}, {0.1f}};
    l.loaded = true;
    return l;
}

}  // namespace

// Returns 2 for a wrong argument count, 1 when a write failed and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx2_fuzz_seeds OUT_FOLDER\n");
        return 2;
    }
    const std::string out = argv[1];
    std::string err;

    const std::string tr = folder(out, "attracks");
    check(at::SaveTracks(small_tracks(2, 3, 8), tr + "/small.attracks", &err), "small.attracks");
    check(at::SaveTracks(small_tracks(1, 1, 2), tr + "/one.attracks", &err), "one.attracks");

    const std::string fo = folder(out, "atfold");
    check(at::SaveFoldCache(small_fold(true), fo + "/mask.atfold", &err), "mask.atfold");
    check(at::SaveFoldCache(small_fold(false), fo + "/plain.atfold", &err), "plain.atfold");

    const std::string pk = folder(out, "hlpkg");
    check(kx2::write_zerirora_package(pk + "/small.hlpkg", small_package(), &err), "small.hlpkg: " + err);

    const std::string pd = folder(out, "pin_data");
    check(write_bytes(pd + "/two_pins.bin", pin_seed()), "two_pins.bin");

    const std::string im = folder(out, "host_image");
    check(ofxhost::write_png(im + "/small.png", small_image(5, 3), err), "small.png");
    check(ofxhost::write_exr(im + "/small.exr", small_image(4, 3), err), "small.exr");

    // FLAME UV data behind a valid folder: two length bytes, four UV pairs,
    // then the start of the UV triangles.
    const std::string fl = folder(out, "flame_tables");
    // The length is little-endian: 32 + 0 * 256 = 32 bytes, exactly the 8 floats below. The
    // splitter then leaves the 24 triangle bytes for the second part, so a change to uvs needs a
    // new length here.
    std::vector<uint8_t> uv = {32, 0};
    const float uvs[8] = {0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 1.f};
    const uint8_t* u = reinterpret_cast<const uint8_t*>(uvs);
    uv.insert(uv.end(), u, u + sizeof uvs);
    // Two triangles sharing the edge 1-2, with indices below 4 to stay within the four UV pairs.
    const int32_t tris[6] = {0, 1, 2, 1, 3, 2};
    const uint8_t* t = reinterpret_cast<const uint8_t*>(tris);
    uv.insert(uv.end(), t, t + sizeof tris);
    check(write_bytes(fl + "/four_uvs.bin", uv), "four_uvs.bin");

    // Records as analysis writes them, and the packed text that holds them.
    const std::string rc = folder(out, "records");
    kx2::VezRecord vez;
    vez.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    vez.t = {0.1, 0.2, 0.6};
    check(write_bytes(rc + "/vez.bin", kx2::encode_vez_record(vez)), "vez.bin");
    check(write_bytes(rc + "/identity.bin", kx2::encode_identity_record(std::vector<double>(253, 0.125))),
          "identity.bin");
    check(write_bytes(rc + "/camera.bin",
                      kx2::encode_track_camera_record(kx2::TrackCameraKind::Perspective, {800, 800, 320, 240})),
          "camera.bin");
    check(write_bytes(rc + "/shelf.bin", kx2::encode_shelf_record({1, 0, 0, 0, 1, 0, 0, 0, 1})), "shelf.bin");
    kx2::RawPoseRecord raw;
    raw.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    check(write_bytes(rc + "/raw_pose_short.bin", kx2::encode_raw_pose_record(raw)), "raw_pose_short.bin");
    check(write_bytes(rc + "/trust.bin", kx2::encode_expr_trust_record({0.75f, 0.5f, -1.f})), "trust.bin");
    check(write_bytes(rc + "/body.bin", kx2::encode_body_keypoints_record({1.f, 2.f, 3.f, 4.f}, {0.5f, 0.25f})),
          "body.bin");

    const std::string px = folder(out, "packed_text");
    hostweave::ofx_arb_frames::TimeMap frames;
    const std::vector<uint8_t> trust = kx2::encode_expr_trust_record({0.5f, 0.f, 0.f});
    // The map goes from a time to base64 text. Time 0 holds a real trust record, time 3 three
    // arbitrary bytes, which fill one base64 group and need no padding.
    frames[0.0] = hostweave::ofx::arb_base64_encode(trust.data(), trust.size());
    frames[3.0] = hostweave::ofx::arb_base64_encode("abc", 3);
    const std::string packed = hostweave::ofx_arb_frames::pack(frames);
    check(write_bytes(px + "/two_times.txt", std::vector<uint8_t>(packed.begin(), packed.end())), "two_times.txt");
    // The same kind of text without pack around it, so it carries no time.
    const std::string one = hostweave::ofx::arb_base64_encode(trust.data(), trust.size());
    check(write_bytes(px + "/timeless.txt", std::vector<uint8_t>(one.begin(), one.end())), "timeless.txt");

    const std::string kt = folder(out, "kxtrack");
    check(kx2::SaveTrackSidecar(small_track(false, true), kt + "/persp_teeth.kxtrack", &err), "persp_teeth.kxtrack");
    check(kx2::SaveTrackSidecar(small_track(true, false), kt + "/ortho.kxtrack", &err), "ortho.kxtrack");

    const std::string kl = folder(out, "kxlmk");
    check(kx2::SaveLmkSidecar(small_landmarks(), kl + "/two_frames.kxlmk", &err), "two_frames.kxlmk");

    const std::string ex = folder(out, "exr_frames");
    check(ofxhost::write_exr(ex + "/small.exr", small_image(4, 3), err), "exr_frames/small.exr");

    return g_failures == 0 ? 0 : 1;
}
