// Reading frames (PNG, JPEG, EXR) and writing PNG, with clear errors for bad files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ofxhost/pixels.h"

namespace ofxhost {

// Reads one image as float RGBA (8/16-bit values scaled to 0..1, EXR as stored).
bool read_image(const std::string &path, FloatImage &out, std::string &err);
// Reads only the header's size; false with a message for an unreadable file.
bool image_size(const std::string &path, int &width, int &height, std::string &err);
// Writes 8-bit RGBA PNG through path + ".tmp", checks it, then renames it over path.
bool write_png(const std::string &path, const FloatImage &img, std::string &err);
// The same from 8-bit RGBA pixels, top row first (see to_rgba8).
bool write_png_rgba8(const std::string &path, int width, int height, const uint8_t *px, std::string &err);
// Writes float RGBA EXR the same way (used for synthetic inputs).
bool write_exr(const std::string &path, const FloatImage &img, std::string &err);

// The frames of a sequence: every .png/.jpg/.jpeg/.exr in a folder sorted by
// name, or one file.
bool list_sequence(const std::string &path, std::vector<std::string> &frames, std::string &err);

}  // namespace ofxhost
