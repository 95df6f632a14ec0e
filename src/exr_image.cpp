/*
 * Reads EXR images through tinyexr, either just the header for the image size or the whole file
 * for its pixels. The full load runs in a fixed order: file to memory, version, header, decode,
 * channel choice, copy into interleaved RGBA. Each step needs the result of the one before, and a
 * failure ends the load with a reason for the caller. Output sizes are zeroed at the start and set
 * only once the data behind them is known.
 */
#include "src/exr_image.h"

#include <tinyexr.h>

#include <cstdio>
#include <new>

namespace hostweave {
namespace {

// Output bytes one file byte can stand for: 1032 from deflate times 8 from widening a 2-byte half
// to a 16-byte pixel, 8256 in all.
constexpr int64_t kMaxBytesPerFileByte = 1032 * 8;  // 16-byte pixel from a 2-byte half, deflated
constexpr int64_t kAlwaysFitPixels = int64_t(1) << 16;

// Takes over the library's message: it is copied into detail before being freed, and freed even
// when the caller wants no detail. The fallback covers a failure that came without a message.
void take_message(const char* msg, std::string* detail, const char* fallback) {
    if (detail) *detail = msg ? msg : fallback;
    if (msg) FreeEXRErrorMessage(msg);
}

bool read_whole_file(const std::string& path, std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    // The position after seeking to the end is the file's length; -1 marks a failed seek or ftell
    // and keeps the resize below from running.
    const long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        bytes.resize(static_cast<size_t>(size));
        // An empty file counts as read and leaves bytes empty, which load_exr_rgba then turns down
        // as not an OpenEXR file. A short read is a failure.
        ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    return ok;
}

// Channel `c` of the decoded image at pixel (x, y), scanline or tiled.
struct ChannelReader {
    const EXRHeader& header;
    const EXRImage& image;

    // Writes one channel into every fourth float of rgba, starting at slot (0 to 3). The caller
    // must have sized rgba to width x height x 4 and made sure that c is a decoded channel held as
    // float.
    void copy(int c, std::vector<float>& rgba, int slot) const {
        const int w = image.width, h = image.height;
        if (!header.tiled) {
            const float* src = reinterpret_cast<float* const*>(image.images)[c];
            for (int64_t i = 0; i < int64_t(w) * h; ++i) rgba[4 * i + slot] = src[i];
            return;
        }
        const int tw = header.tile_size_x, th = header.tile_size_y;
        for (int t = 0; t < image.num_tiles; ++t) {
            const EXRTile& tile = image.tiles[t];
            const float* src = reinterpret_cast<float* const*>(tile.images)[c];
            for (int j = 0; j < th; ++j) {
                // Tile offsets count tiles, not pixels: with 64-pixel tiles, offset_x 2 and i = 5
                // give x = 133. In an image 150 wide that tile spans 128 to 191, so columns from
                // 150 on are padding and are skipped.
                const int64_t y = int64_t(tile.offset_y) * th + j;
                if (y < 0 || y >= h) continue;
                for (int i = 0; i < tw; ++i) {
                    const int64_t x = int64_t(tile.offset_x) * tw + i;
                    if (x < 0 || x >= w) continue;
                    // Rows inside a tile are tw floats apart even where the tile hangs over the
                    // image edge.
                    rgba[4 * (x + y * w) + slot] = src[i + j * tw];
                }
            }
        }
    }
};

}  // namespace

ExrHeaderStatus read_exr_data_window(const std::string& path, int64_t& width, int64_t& height, std::string* detail) {
    width = height = 0;
    EXRVersion version;
    if (ParseEXRVersionFromFile(&version, path.c_str()) != TINYEXR_SUCCESS) return ExrHeaderStatus::not_exr;
    if (version.multipart || version.non_image) return ExrHeaderStatus::unsupported;
    EXRHeader header;
    InitEXRHeader(&header);
    const char* msg = nullptr;
    const int rc = ParseEXRHeaderFromFile(&header, &version, path.c_str(), &msg);
    if (rc != TINYEXR_SUCCESS) {
        FreeEXRHeader(&header);  // a failed parse still holds the channel lists
        take_message(msg, detail, "bad header");
        return ExrHeaderStatus::bad_header;
    }
    if (msg) FreeEXRErrorMessage(msg);
    // Both ends of the window are inclusive and may be negative: min_x -10 and max_x 1909 give
    // 1920. Widening to 64 bits first keeps extreme corners from overflowing int.
    width = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
    height = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
    FreeEXRHeader(&header);
    return ExrHeaderStatus::ok;
}

bool exr_pixels_fit_file(int64_t width, int64_t height, int64_t file_bytes) {
    if (width <= 0 || height <= 0) return false;
    if (width > (int64_t(1) << 31) || height > (int64_t(1) << 31)) return false;
    const int64_t pixels = width * height;
    // For 4096 x 4096 the pixels take 268,435,456 bytes; divided by 8256 that is 32,513, the
    // smallest file length accepted. Small images skip the test because their possible cost is low
    // whatever the file claims.
    return pixels <= kAlwaysFitPixels || pixels * 16 / kMaxBytesPerFileByte <= file_bytes;
}

bool load_exr_rgba(const std::string& path, std::vector<float>& rgba, int& width, int& height, std::string* detail) {
    rgba.clear();
    width = height = 0;
    std::vector<unsigned char> bytes;
    if (!read_whole_file(path, bytes)) {
        if (detail) *detail = "cannot read the file";
        return false;
    }
    EXRVersion version;
    if (bytes.empty() || ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size()) != TINYEXR_SUCCESS) {
        if (detail) *detail = "not an OpenEXR file";
        return false;
    }
    if (version.multipart || version.non_image) {
        if (detail) *detail = "multi-part and deep files are not supported";
        return false;
    }
    EXRHeader header;
    InitEXRHeader(&header);
    const char* msg = nullptr;
    if (ParseEXRHeaderFromMemory(&header, &version, bytes.data(), bytes.size(), &msg) != TINYEXR_SUCCESS) {
        FreeEXRHeader(&header);
        take_message(msg, detail, "bad header");
        return false;
    }
    if (msg) FreeEXRErrorMessage(msg);
    msg = nullptr;
    // Half channels are requested as float because ChannelReader reads the decoded buffers as
    // float. This has to be set before the decode.
    for (int c = 0; c < header.num_channels; ++c)
        if (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF) header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
    EXRImage image;
    InitEXRImage(&image);
    // The library frees a half-decoded image's channel buffers only up to the
    // image's channel count, which it sets after a successful decode: set now,
    // a damaged file's buffers are freed as well.
    image.num_channels = header.num_channels;
    if (LoadEXRImageFromMemory(&image, &header, bytes.data(), bytes.size(), &msg) != TINYEXR_SUCCESS) {
        // The library has already freed the image on this path.
        FreeEXRHeader(&header);
        take_message(msg, detail, "damaged pixel data");
        return false;
    }
    if (msg) FreeEXRErrorMessage(msg);

    // The default layer: each channel by the part of its name after the last '.'.
    int first = -1, idx[4] = {-1, -1, -1, -1};
    // Counts all channels, though only the first four are matched by name. The total decides
    // between the grey and the RGB path below, and a later channel with the same last name part
    // replaces an earlier one.
    int in_layer = 0;
    for (int c = 0; c < header.num_channels; ++c) {
        std::string name = header.channels[c].name;
        const size_t dot = name.find_last_of('.');
        if (dot != std::string::npos) name = name.substr(dot + 1);
        if (first < 0) first = c;
        if (in_layer++ >= 4) continue;
        const char* rgba_names[4] = {"R", "G", "B", "A"};
        for (int k = 0; k < 4; ++k)
            if (name == rgba_names[k]) idx[k] = c;
    }
    bool ok = true;
    std::string why;
    if (in_layer < 1 || image.width <= 0 || image.height <= 0) {
        ok = false;
        why = "no channels";
    } else if (in_layer > 1 && (idx[0] < 0 || idx[1] < 0 || idx[2] < 0)) {
        ok = false;
        why = idx[0] < 0 ? "R channel not found" : idx[1] < 0 ? "G channel not found" : "B channel not found";
    }
    if (ok) {
        try {
            // Filling with 1 first gives an opaque alpha when the file has no A channel.
            rgba.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4, 1.0f);
            const ChannelReader read{header, image};
            if (in_layer == 1) {
                for (int k = 0; k < 4; ++k) read.copy(first, rgba, k);
            } else {
                for (int k = 0; k < 4; ++k)
                    if (idx[k] >= 0) read.copy(idx[k], rgba, k);
            }
            // Set after the copying, so a failed allocation leaves both at 0 and still reaches the
            // two frees below.
            width = image.width;
            height = image.height;
        } catch (const std::bad_alloc&) {
            rgba.clear();
            ok = false;
            why = "not enough memory";
        }
    }
    FreeEXRImage(&image);
    FreeEXRHeader(&header);
    if (!ok && detail) *detail = why;
    return ok;
}

}  // namespace hostweave
