/*
 * Checks EXR decoding and the frame fetchers that sit on top of it. The tests write small EXR
 * files from a computed pixel pattern, decode them and compare the result with bytes worked out
 * from the same pattern, or patch bytes of a written file to provoke a particular failure. The
 * later tests join a stream window, a frame cache and an in-memory host context through the fetch
 * functions. There the pixel values tell which source answered: host frames are solid grey 200, a
 * value the file pattern never produces. Stream tests share one set of files, written once before
 * the first of them runs.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <tinyexr.h>

#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/exr_frame_reader.h"
#include "src/memory_analysis_context.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {
namespace {

using hostweave::SourceColorTransform;

// Names are not made unique here, so two tests using the same name would overwrite each other's
// file.
std::string temp_path(const std::string& name) { return ::testing::TempDir() + "kx2_exr_" + name; }

// A w x h frame whose pixel values encode the frame number and position.
std::vector<float> pattern(int w, int h, int k, int channels) {
    std::vector<float> px(static_cast<size_t>(w) * h * channels);
    for (int i = 0; i < w * h; ++i) {
        // Red repeats every 16 frames: frames 0 and 16 are identical, while 0, 12 and 24 give 0,
        // 0.75 and 0.5. Tests that tell frames apart must compare numbers that differ modulo 16.
        px[channels * i] = (k % 16) / 16.0f;
        // Green rises with the pixel index and stays below 1 (14/15 at the end of a 5 x 3 frame),
        // so swapped or shifted pixels show up in a comparison.
        px[channels * i + 1] = i / float(w * h);
        px[channels * i + 2] = 0.25f;
        // A single half-transparent pixel is enough to make the whole frame count as not opaque.
        if (channels == 4) px[channels * i + 3] = i == 0 ? 0.5f : 1.0f;
    }
    return px;
}

// Saves the pattern as 32-bit float (the 0 passed to SaveEXR turns half floats off), so the file
// holds the values expected_argb computes from. A failed save is recorded but the path is still
// returned, because a fatal gtest assertion cannot be used in a function that returns a value.
std::string write_exr(const std::string& name, int w, int h, int k, int channels = 4) {
    const std::string path = temp_path(name);
    const std::vector<float> px = pattern(w, h, k, channels);
    const char* err = nullptr;
    const int rc = SaveEXR(px.data(), w, h, channels, 0, path.c_str(), &err);
    if (err) FreeEXRErrorMessage(err);
    EXPECT_EQ(rc, TINYEXR_SUCCESS) << path;
    return path;
}

// Recomputes the pattern and converts it the way a display-referred decode should: alpha first,
// then red, green, blue. Rounding is to nearest, so 0.5 gives 127.5 + 0.5 = 128 and 0.25 gives
// 64.25, cut to 64. No clamp is needed since the pattern stays within 0 to 1.
std::vector<uint8_t> expected_argb(int w, int h, int k, int channels) {
    const std::vector<float> px = pattern(w, h, k, channels);
    std::vector<uint8_t> out;
    auto byte = [](float v) { return static_cast<uint8_t>(static_cast<int>(255.0f * v + 0.5f)); };
    for (int i = 0; i < w * h; ++i) {
        out.push_back(channels == 4 ? byte(px[4 * i + 3]) : 255);
        for (int c = 0; c < 3; ++c) out.push_back(byte(px[channels * i + c]));
    }
    return out;
}

TEST(ExrReader, PathTest) {
    struct Case {
        const char* path;
        bool exr;
    };
    // The extension matches in any letter case and must be the very end of the path: a trailing
    // space or one more letter defeats it, and "exr" without its dot is not enough.
    for (const Case& c : {Case{"a.exr", true}, Case{"/x/shot.0001.EXR", true}, Case{".Exr", true}, Case{"exr", false},
                          Case{"a.exr ", false}, Case{"a.exrx", false}, Case{"a_exr", false}, Case{"", false}})
        EXPECT_EQ(is_exr_path(c.path), c.exr) << c.path;
}

TEST(ExrReader, ChannelTransforms) {
    EXPECT_EQ(exr_channel_byte(0.01f, SourceColorTransform::SceneLinear), 17);
    // Display-referred values are only scaled and rounded, 0.5 * 255 = 127.5 going up to 128; the
    // next two lines fix the clamping at both ends.
    EXPECT_EQ(exr_channel_byte(0.5f, SourceColorTransform::DisplayReferred), 128);
    EXPECT_EQ(exr_channel_byte(2.0f, SourceColorTransform::DisplayReferred), 255);
    EXPECT_EQ(exr_channel_byte(-1.0f, SourceColorTransform::SceneLinear), 0);
    EXPECT_EQ(exr_channel_byte(1.0f, SourceColorTransform::SceneLinear), 255);
    // LogC3 18% grey code value decodes near 0.18 linear before the encode.
    const uint8_t grey_log = exr_channel_byte(0.391007f, SourceColorTransform::LogC3);
    // One step of tolerance absorbs the rounding of the code value and of the 0.18 it is compared
    // with.
    EXPECT_NEAR(grey_log, exr_channel_byte(0.18f, SourceColorTransform::SceneLinear), 1);
}

TEST(ExrReader, WrittenFramesDecodeEqual) {
    // Width and height differ so that exchanging them would fail. Frame 7 has red 7/16, which
    // becomes byte 112.
    const std::string path = write_exr("rgba.exr", 5, 3, 7);
    std::vector<uint8_t> argb, bgr;
    int w = 0, h = 0;
    std::string err;
    ASSERT_TRUE(decode_exr_8bit(path, SourceColorTransform::DisplayReferred, &bgr, &argb, w, h, &err)) << err;
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(argb, expected_argb(5, 3, 7, 4));
    // Both outputs came from one decode; packing the ARGB one must give exactly the BGR one, alpha
    // dropped.
    std::vector<uint8_t> packed;
    argb_to_bgr(argb, w, h, packed);
    EXPECT_EQ(packed, bgr);
    EXPECT_FALSE(argb_opaque(argb));
}

TEST(ExrReader, NoAlphaChannelIsOpaque) {
    // Three channels are written, so the 255 alpha in the result has to be supplied by the
    // decoder.
    const std::string path = write_exr("rgb.exr", 4, 2, 3, 3);
    std::vector<uint8_t> argb;
    int w = 0, h = 0;
    ASSERT_TRUE(decode_exr_argb(path, SourceColorTransform::DisplayReferred, argb, w, h));
    EXPECT_EQ(argb, expected_argb(4, 2, 3, 3));
    EXPECT_TRUE(argb_opaque(argb));
}

TEST(ExrReader, BadFilesGiveClearErrors) {
    const std::string garbage = temp_path("garbage.exr");
    {
        std::ofstream f(garbage, std::ios::binary);
        f << "this is not an image at all";
    }
    const std::string good = write_exr("to_cut.exr", 16, 16, 1);
    std::string bytes;
    {
        std::ifstream f(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    const std::string cut = temp_path("cut.exr");
    {
        std::ofstream f(cut, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    // Eight bytes hold just the magic number and the version field, so the file is recognisable as
    // EXR but has no attributes at all.
    const std::string header_only = temp_path("header_only.exr");
    {
        std::ofstream f(header_only, std::ios::binary);
        f.write(bytes.data(), 8);
    }
    for (const std::string& p : {temp_path("missing.exr"), garbage, cut, header_only}) {
        std::vector<uint8_t> argb;
        // The sizes start at 7 so that the check for 0 proves the failed decode reset the width
        // instead of leaving the caller's value.
        int w = 7, h = 7;
        std::string err;
        EXPECT_FALSE(decode_exr_8bit(p, SourceColorTransform::DisplayReferred, nullptr, &argb, w, h, &err)) << p;
        EXPECT_FALSE(err.empty()) << p;
        EXPECT_NE(err.find(p), std::string::npos) << err;
        EXPECT_EQ(w, 0);
    }
}

std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream closes on return, which flushes the bytes before a test decodes the file. An existing
// file is replaced.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The offset of the dataWindow attribute's four int32 values.
size_t data_window_at(const std::string& exr) {
    // The length is given because the key contains NULs and a plain C string would stop at the
    // first: 10 + 1 + 5 + 1 = 17 bytes. Matching the type as well avoids stopping at the bare name
    // elsewhere.
    const std::string key("dataWindow\0box2i\0", 17);
    const size_t at = exr.find(key);
    // The 4 skips the attribute's int32 size. What follows is xMin, yMin, xMax, yMax; callers must
    // check for npos before doing arithmetic on the result.
    return at == std::string::npos ? at : at + key.size() + 4;
}

// Decodes a damaged file many times and checks that the heap holds no more
// afterwards: every failed decode gives back what it allocated.
void expect_failed_decodes_free_everything(const std::string& damaged, const std::string& message) {
    auto decode_many = [&](int n) {
        for (int k = 0; k < n; ++k) {
            std::vector<uint8_t> argb;
            int w = 0, h = 0;
            std::string err;
            EXPECT_FALSE(decode_exr_8bit(damaged, SourceColorTransform::DisplayReferred, nullptr, &argb, w, h, &err));
            // The message is checked on the first decode of each batch only; it proves that the
            // failure happens at the stage the caller means to test.
            if (k == 0) EXPECT_NE(err.find(message), std::string::npos) << err;
        }
    };
    // A warm-up: allocations made once and then kept must happen before the baseline is read, or
    // they would count as a leak.
    decode_many(50);
    const size_t before = mallinfo2().uordblks;
    decode_many(2000);
    const size_t after = mallinfo2().uordblks;
    // 65536 bytes over 2000 decodes leaves about 32 bytes each, so even a small block lost per
    // decode goes over. Adding to the baseline rather than subtracting keeps the unsigned
    // comparison right if the heap shrinks.
    EXPECT_LT(after, before + 64 * 1024) << "memory held after 2000 failed decodes: " << after - before;
}

// A header that fails to parse still holds memory; it is freed every time.
TEST(ExrReader, DamagedHeaderIsFreed) {
    std::string bytes = read_bytes(write_exr("leak_src.exr", 8, 4, 1));
    const size_t at = data_window_at(bytes);
    ASSERT_NE(at, std::string::npos);
    bytes[at - 4 - 7] = 'X';  // "dataWindow" -> "dataXindow": a required attribute is missing
    const std::string damaged = temp_path("damaged_header.exr");
    write_bytes(damaged, bytes);
    expect_failed_decodes_free_everything(damaged, "bad EXR header");
}

// The first scan-line chunk of a single-part file: the offset table follows
// the attribute list (name, type, size, value ... and a closing NUL).
size_t first_chunk_at(const std::string& exr) {
    // Skips the 4-byte magic number and 4-byte version; an empty name, that is a NUL where a name
    // would start, ends the attribute list.
    size_t p = 8;
    while (p < exr.size() && exr[p] != '\0') {
        const size_t name_end = exr.find('\0', p);
        const size_t type_end = exr.find('\0', name_end + 1);
        int32_t size = 0;
        // Copied with memcpy because the field can sit at any alignment. EXR stores integers
        // little-endian, so this reads correctly on a little-endian machine.
        std::memcpy(&size, exr.data() + type_end + 1, 4);
        // Steps over the type's NUL (1), the size field (4) and the value. A box2i has 16 value
        // bytes, so the next name starts 21 bytes after type_end.
        p = type_end + 5 + static_cast<size_t>(size);
    }
    uint64_t first = 0;
    // p is on the closing NUL, so the offset table begins at p + 1. Its first entry is a 64-bit
    // offset counted from the start of the file.
    std::memcpy(&first, exr.data() + p + 1, 8);
    return static_cast<size_t>(first);
}

// Pixel data that fails to decode leaves nothing behind either (the EXR
// library's own whole-file loader leaks the channel buffers here).
TEST(ExrReader, DamagedPixelDataIsFreed) {
    std::string bytes = read_bytes(write_exr("pixels_src.exr", 16, 8, 1));
    const size_t chunk = first_chunk_at(bytes);
    // A scan-line chunk starts with two int32 fields, the line number and the data size, so the
    // size patched below is at chunk + 4.
    ASSERT_LT(chunk + 8, bytes.size());
    int32_t size = 0;
    std::memcpy(&size, bytes.data() + chunk + 4, 4);
    size -= 3;  // the chunk's data no longer matches its line
    std::memcpy(&bytes[chunk + 4], &size, 4);
    const std::string damaged = temp_path("damaged_pixels.exr");
    write_bytes(damaged, bytes);
    // Expecting this message shows that the header was accepted and the failure came from the
    // pixels.
    expect_failed_decodes_free_everything(damaged, "cannot decode EXR");
}

// A small file whose header claims a huge data window is refused from the
// header, before anything is allocated for the pixels.
TEST(ExrReader, DataWindowLargerThanTheFileCanHoldIsRefused) {
    std::string bytes = read_bytes(write_exr("window_src.exr", 8, 4, 1));
    const size_t at = data_window_at(bytes);
    ASSERT_NE(at, std::string::npos);
    // The window's maximum is inclusive: with a minimum of 0, 15999 means 16000 pixels. As four
    // float channels that would be 16000 * 16000 * 16 bytes, about 4.1 GB, claimed by a file of 8
    // x 4 pixels.
    const int32_t max_xy[2] = {15999, 15999};
    // Skips xMin and yMin and overwrites xMax and yMax in place, so the file length and its
    // offsets stay the same.
    bytes.replace(at + 8, 8, reinterpret_cast<const char*>(max_xy), 8);
    const std::string huge = temp_path("huge_window.exr");
    write_bytes(huge, bytes);
    std::vector<uint8_t> argb;
    int w = 0, h = 0;
    std::string err;
    EXPECT_FALSE(decode_exr_8bit(huge, SourceColorTransform::DisplayReferred, nullptr, &argb, w, h, &err));
    EXPECT_NE(err.find("EXR image size 16000 x 16000 is more than the"), std::string::npos) << err;
    EXPECT_TRUE(argb.empty());
}

// An empty path and a missing file each leave an empty slot at their own index, without shifting
// or failing the others. Seven paths must give seven slots, and the per-frame red value would
// reveal two results in each other's place.
TEST(ExrReader, ParallelSequenceKeepsOrderAndSkipsEmpty) {
    std::vector<std::string> paths;
    for (int k = 0; k < 6; ++k) paths.push_back(write_exr("seq" + std::to_string(k) + ".exr", 3, 2, k));
    paths[2].clear();
    paths.push_back(temp_path("does_not_exist.exr"));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> ws, hs;
    decode_exr_argb_sequence_parallel(paths, SourceColorTransform::DisplayReferred, 4, frames, ws, hs);
    ASSERT_EQ(frames.size(), 7u);
    for (int k = 0; k < 6; ++k) {
        if (k == 2) {
            EXPECT_TRUE(frames[k].empty());
            EXPECT_EQ(ws[k], 0);
            continue;
        }
        EXPECT_EQ(frames[k], expected_argb(3, 2, k, 4)) << k;
    }
    EXPECT_TRUE(frames[6].empty());
}

struct Stream : ::testing::Test {
    static std::vector<std::string> paths;
    static void SetUpTestSuite() {
        for (int k = 0; k < 40; ++k) paths.push_back(write_exr("win" + std::to_string(k) + ".exr", 2, 2, k));
    }
};
std::vector<std::string> Stream::paths;

TEST_F(Stream, InOrderConsumptionStreamsEveryFrame) {
    // Forty frames are not a multiple of the window of 12: the last window starts at 36 and holds
    // four frames, so the short tail is covered too.
    ExrStreamWindow win(paths, SourceColorTransform::DisplayReferred, 12, 3);
    win.prime(0);
    for (int k = 0; k < 40; ++k) {
        std::vector<uint8_t> argb;
        int w = 0, h = 0;
        ASSERT_TRUE(win.take(k, argb, w, h)) << k;
        EXPECT_EQ(argb, expected_argb(2, 2, k, 4)) << k;
    }
    std::vector<uint8_t> argb;
    int w, h;
    // Indexes just past the end and below zero are refused, not read.
    EXPECT_FALSE(win.take(40, argb, w, h));
    EXPECT_FALSE(win.take(-1, argb, w, h));
}

TEST_F(Stream, OnlyTheNextWindowIsServedAndFramesGoOnce) {
    ExrStreamWindow win(paths, SourceColorTransform::DisplayReferred, 12, 2);
    win.prime(0);
    std::vector<uint8_t> argb;
    int w = 0, h = 0;
    ASSERT_TRUE(win.take(0, argb, w, h));
    EXPECT_FALSE(win.take(0, argb, w, h));  // taken already
    ASSERT_TRUE(win.take(12, argb, w, h));  // the next window's start
    EXPECT_EQ(argb, expected_argb(2, 2, 12, 4));
    // The current window covers 12 to 23 and the next starts at 24. Refusing 30 must also leave
    // the window where it is, since 24 is still served afterwards.
    EXPECT_FALSE(win.take(30, argb, w, h));  // neither inside nor next
    ASSERT_TRUE(win.take(24, argb, w, h));
}

TEST(ExrStream, EmptyPathsInstallEmptyWindows) {
    ExrStreamWindow win(std::vector<std::string>(5), SourceColorTransform::DisplayReferred, 12, 2);
    win.prime(0);
    std::vector<uint8_t> argb;
    int w, h;
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(win.take(k, argb, w, h)) << k;
}

// A context whose frames are solid grey, 2 x 2 unless given another size.
hostweave::MemoryAnalysisContext grey_context(int n, int w = 2, int h = 2) {
    std::vector<std::vector<uint8_t>> frames(n, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200));
    // Every byte was set to 200, so the first of each four is raised to 255 to make the alpha
    // opaque.
    for (auto& f : frames)
        for (size_t i = 0; i < f.size(); i += 4) f[i] = 255;
    return hostweave::MemoryAnalysisContext(w, h, frames);
}

TEST_F(Stream, FetchesPreferTheFilesAndFillTheCache) {
    auto ctx = grey_context(40);
    for (int k = 0; k < 40; ++k) ctx.source_paths[k] = paths[k];
    ASSERT_TRUE(exr_fast_path_engaged(ctx));
    const std::vector<std::string> resolved = resolve_source_paths(ctx, 40);
    FrameStoreTarget target{2, 2, std::make_shared<AnalyzeFrameCache>(40, 1ull << 24),
                            SourceColorTransform::DisplayReferred};
    auto window = make_prepass_window(resolved, target.transform);
    // The window and the resolved paths are passed as plain pointers and must outlive the fetch.
    AnalysisFrameFetch fetch = make_prepass_fetch(ctx, target, window.get(), &resolved);
    for (int k : {0, 1, 2, 30}) {  // 30 is outside the stream: decoded directly
        std::vector<uint8_t> bgr, want;
        int w = 0, h = 0;
        ASSERT_TRUE(fetch(k, bgr, w, h)) << k;
        argb_to_bgr(expected_argb(2, 2, k, 4), 2, 2, want);
        EXPECT_EQ(bgr, want) << k;
    }
    // All four frames are cached, the one decoded outside the stream included.
    EXPECT_EQ(target.cache->valid_frames(), 4);

    // Pass 1 reads the cached frame before anything else.
    AnalysisFrameFetch pass1 = make_pass1_fetch(ctx, target, nullptr, nullptr);
    std::vector<uint8_t> bgr, want;
    int w, h;
    ASSERT_TRUE(pass1(30, bgr, w, h));
    argb_to_bgr(expected_argb(2, 2, 30, 4), 2, 2, want);
    EXPECT_EQ(bgr, want);
    ASSERT_TRUE(pass1(5, bgr, w, h));  // not cached, no window: the host's grey
    EXPECT_EQ(bgr[0], 200);
}

TEST(FrameSource, EXRFrameOfAnotherSizeFallsBackToTheHost) {
    auto ctx = grey_context(1, 3, 3);
    // The file is 2 x 2 while the target and the host are 3 x 3. The fetch must drop the decoded
    // file and deliver the host's frame: 3 * 3 * 3 = 27 bytes of grey 200, which is then cached.
    ctx.source_paths[0] = write_exr("other_size.exr", 2, 2, 0);
    FrameStoreTarget target{3, 3, std::make_shared<AnalyzeFrameCache>(1, 1ull << 24),
                            SourceColorTransform::DisplayReferred};
    const std::vector<std::string> paths = resolve_source_paths(ctx, 1);
    ExrStreamWindow win(paths, target.transform, 12, 1);
    AnalysisFrameFetch fetch = make_pass1_fetch(ctx, target, &win, &paths);
    std::vector<uint8_t> bgr;
    int w = 0, h = 0;
    ASSERT_TRUE(fetch(0, bgr, w, h));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(bgr.size(), 27u);
    EXPECT_EQ(bgr[0], 200);
    EXPECT_EQ(target.cache->valid_frames(), 1);
}

// The host delivers 2 x 2 for a 4 x 4 target. The fetch still succeeds with the smaller size, but
// the frame stays out of the cache, which is meant for frames of the target's size.
TEST(FrameSource, ReducedHostFramesAreNotCached) {
    auto ctx = grey_context(2, 2, 2);
    FrameStoreTarget target{4, 4, std::make_shared<AnalyzeFrameCache>(2, 1ull << 24),
                            SourceColorTransform::DisplayReferred};
    AnalysisFrameFetch fetch = make_cached_fetch(ctx, target);
    std::vector<uint8_t> bgr;
    int w = 0, h = 0;
    ASSERT_TRUE(fetch(1, bgr, w, h));
    EXPECT_EQ(w, 2);
    EXPECT_FALSE(target.cache->has_data());
    EXPECT_FALSE(fetch(5, bgr, w, h));  // the host has no such frame
}

// A host frame whose byte count does not match its size is a failed fetch:
// nothing is cached and the pass sees no frame.
TEST(FrameSource, HostFrameWithTheWrongByteCountIsAFailedFetch) {
    // Reports success and a 2 x 2 size whatever the byte count, so only a check of the count
    // itself can reject the frame. A correct ARGB frame has 2 * 2 * 4 = 16 bytes.
    struct ShortFrames : hostweave::MemoryAnalysisContext {
        size_t bytes;
        ShortFrames(size_t b) : hostweave::MemoryAnalysisContext(2, 2, {std::vector<uint8_t>(16, 255)}), bytes(b) {}
        hostweave::SourceFrame get_source_frame(int, SourceColorTransform) override {
            hostweave::SourceFrame f;
            f.ok = true;
            f.width = 2;
            f.height = 2;
            f.pixels.assign(bytes, 255);
            return f;
        }
    };
    // None at all, one short, one over, and 12, which would be right for three channels instead of
    // four.
    for (size_t bytes : {size_t(0), size_t(15), size_t(17), size_t(12)}) {
        ShortFrames ctx(bytes);
        FrameStoreTarget target{2, 2, std::make_shared<AnalyzeFrameCache>(1, 1ull << 24),
                                SourceColorTransform::DisplayReferred};
        for (const AnalysisFrameFetch& fetch :
             {make_cached_fetch(ctx, target), make_pass1_fetch(ctx, target, nullptr, nullptr),
              make_prepass_fetch(ctx, target, nullptr, nullptr)}) {
            // Starts with stale content so that the empty check proves the fetch cleared it.
            std::vector<uint8_t> bgr(5, 1);
            int w = -1, h = -1;
            EXPECT_FALSE(fetch(0, bgr, w, h)) << bytes;
            EXPECT_TRUE(bgr.empty()) << bytes;
        }
        EXPECT_FALSE(target.cache->has_data()) << bytes;
    }
    // The counterpart with the right count: it succeeds, gives 2 * 2 * 3 = 12 bytes of BGR, and
    // shows that a fetch works with no cache.
    ShortFrames whole(16);
    FrameStoreTarget target{2, 2, nullptr, SourceColorTransform::DisplayReferred};
    std::vector<uint8_t> bgr;
    int w = 0, h = 0;
    EXPECT_TRUE(make_cached_fetch(whole, target)(0, bgr, w, h));
    EXPECT_EQ(bgr.size(), 12u);
}

// The pre-pass asks the host for a frame once: a frame it looks at again
// comes from the cache, the same bytes, unless the host is asked for
// smaller frames (then every look goes to the host).
TEST(FrameSource, PrepassReadsFramesAgainFromTheCache) {
    // Counts the calls that reach the host and otherwise passes them on unchanged.
    struct Counting : hostweave::MemoryAnalysisContext {
        int asked = 0;
        explicit Counting(hostweave::MemoryAnalysisContext base) : hostweave::MemoryAnalysisContext(std::move(base)) {}
        hostweave::SourceFrame get_source_frame(int i, SourceColorTransform t) override {
            ++asked;
            return hostweave::MemoryAnalysisContext::get_source_frame(i, t);
        }
    };
    for (int downsample : {1, 2}) {
        Counting ctx(grey_context(3));
        // The in-memory host still returns 2 x 2 frames that fit the target, so with 2 it is this
        // setting alone, not a size mismatch, that keeps the cache out of use.
        ctx.source_downsample = downsample;
        FrameStoreTarget target{2, 2, std::make_shared<AnalyzeFrameCache>(3, 1ull << 24),
                                SourceColorTransform::DisplayReferred};
        AnalysisFrameFetch fetch = make_prepass_fetch(ctx, target, nullptr, nullptr);
        std::vector<uint8_t> first, again;
        int w = 0, h = 0;
        ASSERT_TRUE(fetch(1, first, w, h));
        ASSERT_TRUE(fetch(1, again, w, h));
        EXPECT_EQ(again, first) << downsample;
        EXPECT_EQ(w, 2);
        // With 1 the second look is answered from the cache, so the host is asked once; with 2
        // both looks reach it.
        EXPECT_EQ(ctx.asked, downsample == 1 ? 1 : 2) << downsample;
    }
}

TEST(FrameSource, NoSourcePathMeansNoFastPath) {
    auto ctx = grey_context(1);
    EXPECT_FALSE(exr_fast_path_engaged(ctx));
    // The name contains ".exr" but ends in ".mov", and only the ending counts.
    ctx.source_paths[0] = "/footage/shot.exr.mov";
    EXPECT_FALSE(exr_fast_path_engaged(ctx));
}

}  // namespace
}  // namespace kx2
