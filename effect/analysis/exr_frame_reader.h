// EXR image sequences read straight from disk during analysis: one-file
// decodes to 8-bit BGR or ARGB with the footage colour transform, parallel
// decodes of many files, and a streaming window that decodes the next block
// of frames in the background while the current block is consumed.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/analysis_context.h"

namespace kx2 {

// True for a path of at least 4 characters ending in ".exr" in any case.
bool is_exr_path(const std::string& path);

// Packs ARGB (width x height x 4) into BGR; empties bgr when the sizes differ.
void argb_to_bgr(const std::vector<uint8_t>& argb, int width, int height, std::vector<uint8_t>& bgr);

// The display byte of one EXR red, green or blue value under the transform.
uint8_t exr_channel_byte(float value, hostweave::SourceColorTransform transform);

// Decodes the default layer as RGBA floats into the requested outputs (BGR
// and/or ARGB, alpha from the file, 255 when it has none). False, with the
// reason in *error when given, for a missing, malformed or oversized file.
bool decode_exr_8bit(const std::string& path, hostweave::SourceColorTransform transform, std::vector<uint8_t>* bgr,
                     std::vector<uint8_t>* argb, int& width, int& height, std::string* error = nullptr);
bool decode_exr_bgr(const std::string& path, hostweave::SourceColorTransform transform, std::vector<uint8_t>& bgr,
                    int& width, int& height);
bool decode_exr_argb(const std::string& path, hostweave::SourceColorTransform transform, std::vector<uint8_t>& argb,
                     int& width, int& height);

// One output frame per path (empty, size 0 where the path is empty or the
// decode failed), decoded on max(1, min(workers, count)) threads.
void decode_exr_sequence_parallel_impl(const std::vector<std::string>& paths, hostweave::SourceColorTransform transform,
                                       int workers, bool argb, std::vector<std::vector<uint8_t>>& frames,
                                       std::vector<int>& widths, std::vector<int>& heights);
void decode_exr_sequence_parallel(const std::vector<std::string>& paths, hostweave::SourceColorTransform transform,
                                  int workers, std::vector<std::vector<uint8_t>>& bgr, std::vector<int>& widths,
                                  std::vector<int>& heights);
void decode_exr_argb_sequence_parallel(const std::vector<std::string>& paths, hostweave::SourceColorTransform transform,
                                       int workers, std::vector<std::vector<uint8_t>>& argb, std::vector<int>& widths,
                                       std::vector<int>& heights);

// Streams ARGB frames in windows of window_size; used from one thread. In
// order consumption always finds the next window prefetched; other requests
// fail so the caller decodes that one file itself.
class ExrStreamWindow {
public:
    ExrStreamWindow(std::vector<std::string> paths, hostweave::SourceColorTransform transform, int window_size,
                    int workers);
    ~ExrStreamWindow();
    ExrStreamWindow(const ExrStreamWindow&) = delete;
    ExrStreamWindow& operator=(const ExrStreamWindow&) = delete;

    // Starts the background decode at index when nothing is installed or pending.
    void prime(int index);
    // Moves frame index out (each frame once); false when it is not served.
    bool take(int index, std::vector<uint8_t>& argb, int& width, int& height);

    struct Win {
        int start = -1;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<int> widths;
        std::vector<int> heights;
    };

private:
    void launch(int start);
    Win decode(int start) const;

    std::vector<std::string> paths_;
    hostweave::SourceColorTransform transform_;
    int window_size_;
    int workers_;
    Win win_;
    std::future<Win> pending_;
    int pending_start_ = -1;
};

}  // namespace kx2
