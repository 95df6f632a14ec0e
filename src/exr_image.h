// Reading EXR frames from disk: the data window from the header alone, a
// bound on what a file of a given length can hold, and the default layer
// decoded to float RGBA. Everything the EXR library allocates is freed on
// every path, failures included (its own whole-file loader leaks the channel
// buffers of a file whose pixel data is damaged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostweave {

enum class ExrHeaderStatus { ok, not_exr, unsupported, bad_header };

// The data window's size from a single-part, non-deep file's header; detail
// (when given) receives the library's message for a bad header.
ExrHeaderStatus read_exr_data_window(const std::string& path, int64_t& width, int64_t& height,
                                     std::string* detail = nullptr);

// False when width x height float RGBA pixels are more than a file of
// file_bytes can hold under any EXR compression (deflate expands a byte at
// most about 1,032 times, and a pixel needs at least one stored half).
// Images up to 256 x 256 always pass.
bool exr_pixels_fit_file(int64_t width, int64_t height, int64_t file_bytes);

// Decodes the default layer as float RGBA, width x height x 4, top row first,
// as the EXR library's own whole-file loader does: R, G, B (and A, else 1)
// among the first four channels, or one channel spread over all four.
// False with the reason in *detail (when given).
bool load_exr_rgba(const std::string& path, std::vector<float>& rgba, int& width, int& height,
                   std::string* detail = nullptr);

}  // namespace hostweave
