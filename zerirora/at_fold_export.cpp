/*
 * Each call decodes the embedded bytes afresh and keeps nothing between calls. The two track
 * functions then rebuild the dense track set from the decoded cache, so a record can have a frame
 * count and still yield no tracks.
 */
#include "zerirora/at_fold_export.h"

#include "zerirora/at_fold_cache.h"
#include "zerirora/at_track_file.h"
#include "zerirora/at_tracks.h"

namespace at {

int EmbeddedFoldFrames(const std::vector<uint8_t>& bytes) {
    FoldCache c;
    if (!DeserializeFoldCache(c, bytes.data(), bytes.size())) return -1;
    return c.frames;
}

bool EmbeddedFoldHasTracks(const std::vector<uint8_t>& bytes) {
    FoldCache c;
    Tracks t;
    return DeserializeFoldCache(c, bytes.data(), bytes.size()) && TracksFromFoldCache(c, t);
}

bool SaveEmbeddedFoldTracks(const std::vector<uint8_t>& bytes, const std::string& path, std::string& err) {
    FoldCache c;
    Tracks t;
    if (!DeserializeFoldCache(c, bytes.data(), bytes.size(), &err)) return false;
    if (!TracksFromFoldCache(c, t, &err)) return false;
    return SaveTracks(t, path, &err);
}

}  // namespace at
