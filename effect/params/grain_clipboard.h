// The Grain & Beauty clipboard: the set of parameters it carries (taken once
// from the parameter list) and the process-wide copy between Copy and Paste.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

struct GrainClipEntry {
    std::string id;
    int32_t kind = 0;        // hostweave::ParamType value
    double value = 0.0;      // every kind but colour
    double red = 0.0, green = 0.0, blue = 0.0;
    bool read_ok = false;    // Copy got a real value from the host
};

// Used only from the adapter's command handling, so they need no lock.
extern std::vector<GrainClipEntry> g_grain_clip_template;
extern std::vector<GrainClipEntry> g_grain_clipboard;
extern bool g_grain_clip_has_data;

}  // namespace kx2
