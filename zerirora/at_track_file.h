// The ".attracks" file of a dense track set, and the write-then-rename commit
// shared by the dense tracker's file writers.
#pragma once

#include <cstdio>
#include <string>

#include "zerirora/at_tracks.h"

namespace at {

// Writes the set to path + ".tmp" and renames it over path.
bool SaveTracks(const Tracks& tracks, const std::string& path, std::string* error = nullptr);

// Reads a set; on any failure the record is left empty and not loaded.
bool LoadTracks(Tracks& tracks, const std::string& path, std::string* error = nullptr);

// Flushes and closes `file` (opened on `temp_path`), then renames it over
// `target_path`. On failure the temporary is removed and the target untouched.
bool commit_temp_file(std::FILE* file, const std::string& temp_path, const std::string& target_path,
                      std::string* error = nullptr);

// folder + "/alltracker/" + stem + ".attracks" (no doubled separator).
std::string SidecarPath(const std::string& folder, const std::string& stem);

}  // namespace at
