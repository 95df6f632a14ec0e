#pragma once
// The mouth file beside a track file ("<track>_onejaw.json"): per-frame
// one-jaw rig values and expression vectors, plus one teeth offset. Read-only;
// a small scanner for this one document shape, not a general JSON parser.
#include <string>
#include <unordered_map>
#include <vector>

namespace kx2 {

struct OneJawFrame {
    std::vector<double> expr;   // at least one value
    double jaw_deg = 0.0;
    double bend_deg = 0.0;
    double teeth_back_mm = 0.0;
};

struct OneJawTrack {
    double offset_mm = 0.0;
    std::unordered_map<int, OneJawFrame> frames;
};

// track.kxtrack -> track_onejaw.json; a '.' before the last separator is kept.
std::string onejaw_path_for_track(const std::string& track_path);

// Fills track (emptied first, and left empty on failure). error, when given,
// receives the failure text.
bool load_onejaw_json(const std::string& path, OneJawTrack& track, std::string* error = nullptr);

}  // namespace kx2
