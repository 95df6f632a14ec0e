/*
 * Loads a mouth JSON file in one forward pass over its text, without building a document tree.
 * Every Reader method consumes one value at pos and leaves pos just past it, so load_onejaw_json
 * walks the top-level keys, hands the items array to read_items, and that hands each object to
 * read_item. Keys that are not recognised still have to be stepped over, which is what
 * Reader::skip does. Failures travel through Reader::err, which is never reset, so callers test it
 * after a call and unwind until the loader empties the track.
 */
#include "model/onejaw_file.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "model/npz.h"

namespace kx2 {
namespace {

// Mouth files are a few megabytes at most; anything far larger is not one.
constexpr uint64_t kMaxMouthFileBytes = 256ull * 1024 * 1024;
// Skipped values nest at most this deep; deeper documents are refused
// instead of recursing without bound.
constexpr int kMaxSkipDepth = 64;

struct Reader {
    std::string text;
    size_t pos = 0;
    bool err = false;

    bool at_end() const { return pos >= text.size(); }
    // Returns '\0' at the end of the text, so a test against a structural character fails there
    // without a bounds check of its own.
    char peek() const { return at_end() ? '\0' : text[pos]; }
    void ws() {
        while (!at_end() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    // Consumes c after whitespace, or sets the error flag.
    bool expect(char c) {
        ws();
        if (peek() != c) {
            err = true;
            return false;
        }
        ++pos;
        return true;
    }

    std::string str() {
        ws();
        std::string out;
        if (peek() != '"') {
            err = true;
            return out;
        }
        ++pos;
        for (;;) {
            if (at_end()) {
                err = true;
                return out;
            }
            const char c = text[pos];
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c == '\\') {
                // A backslash as the last byte has nothing to escape; moving to the end lets the
                // next round report the unterminated string.
                if (pos + 1 >= text.size()) {
                    pos = text.size();
                    continue;
                }
                const char e = text[pos + 1];
                out.push_back(e);
                pos += (e == 'u') ? 6 : 2;
                continue;
            }
            out.push_back(c);
            ++pos;
        }
    }

    // strtod needs a terminated buffer, which c_str() supplies, so a number at the very end of the
    // text stops there. An unmoved end pointer means no number was found.
    double num() {
        ws();
        const char* start = text.c_str() + pos;
        char* end = nullptr;
        const double v = std::strtod(start, &end);
        if (end == start) {
            err = true;
            return 0.0;
        }
        pos += static_cast<size_t>(end - start);
        // strtod also accepts nan and inf, and turns 1e999 into infinity; all of these are refused
        // here.
        if (!std::isfinite(v)) {
            err = true;  // a mouth value must be a real number
            return 0.0;
        }
        return v;
    }

    // Steps over one value of any kind, recursing for nested ones. Callers start at depth 0, so
    // depth 64 is still read and 65 sets err. Empty containers are handled before the loops, which
    // therefore demand an element after each comma: [1,] fails.
    void skip(int depth) {
        if (depth > kMaxSkipDepth) {
            err = true;
            return;
        }
        ws();
        const char c = peek();
        if (c == '{') {
            ++pos;
            ws();
            if (peek() == '}') {
                ++pos;
                return;
            }
            for (;;) {
                str();
                if (err || !expect(':')) return;
                skip(depth + 1);
                if (err) return;
                ws();
                if (peek() == ',') {
                    ++pos;
                    continue;
                }
                expect('}');
                return;
            }
        } else if (c == '[') {
            ++pos;
            ws();
            if (peek() == ']') {
                ++pos;
                return;
            }
            for (;;) {
                skip(depth + 1);
                if (err) return;
                ws();
                if (peek() == ',') {
                    ++pos;
                    continue;
                }
                expect(']');
                return;
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            while (!at_end() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
        } else if (c == '"') {
            str();
        } else {
            num();
        }
    }
};

// Keys may come in any order, so values collect in a local frame and reach the track only once the
// closing brace has been read.
void read_item(Reader& r, OneJawTrack& track) {
    // After the item's '{'.
    int frame = -1;
    OneJawFrame f;
    r.ws();
    if (r.peek() == '}') {
        ++r.pos;
        return;
    }
    for (;;) {
        const std::string key = r.str();
        if (r.err || !r.expect(':')) return;
        if (key == "frame") {
            const double v = std::trunc(r.num());
            // The range is tested before the cast because converting an out-of-range double to int
            // is undefined. 12.9 becomes frame 12, while -3 becomes -1, which marks the item as
            // having no usable frame.
            frame = (v >= 0.0 && v <= static_cast<double>(INT_MAX)) ? static_cast<int>(v) : -1;
        } else if (key == "jaw_deg") {
            f.jaw_deg = r.num();
        } else if (key == "bend_deg") {
            f.bend_deg = r.num();
        } else if (key == "teeth_back_mm") {
            f.teeth_back_mm = r.num();
        } else if (key == "expr") {
            if (!r.expect('[')) return;
            r.ws();
            if (r.peek() == ']') {
                ++r.pos;
            } else {
                for (;;) {
                    f.expr.push_back(r.num());
                    if (r.err) return;
                    r.ws();
                    if (r.peek() == ',') {
                        ++r.pos;
                        continue;
                    }
                    if (!r.expect(']')) return;
                    break;
                }
            }
        } else {
            r.skip(0);
        }
        // num() returns 0.0 on failure, so this test must come before anything read above is
        // stored.
        if (r.err) return;
        r.ws();
        if (r.peek() == ',') {
            ++r.pos;
            continue;
        }
        if (!r.expect('}')) return;
        break;
    }
    // An item without a usable frame number or without expression values is dropped without
    // failing the load. When two items name the same frame, the later one replaces the earlier.
    if (frame >= 0 && !f.expr.empty()) track.frames[frame] = std::move(f);
}

void read_items(Reader& r, OneJawTrack& track) {
    if (!r.expect('[')) return;
    r.ws();
    if (r.peek() == ']') {
        ++r.pos;
        return;
    }
    for (;;) {
        if (!r.expect('{')) return;
        read_item(r, track);
        if (r.err) return;
        r.ws();
        if (r.peek() == ',') {
            ++r.pos;
            continue;
        }
        r.expect(']');
        return;
    }
}

}  // namespace

std::string onejaw_path_for_track(const std::string& track_path) {
    const size_t dot = track_path.rfind('.');
    const size_t sep = track_path.find_last_of("/\\");
    std::string base = track_path;
    // The dot counts as an extension only after the last separator of either kind: runs.v2/track
    // gives runs.v2/track_onejaw.json.
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) base = track_path.substr(0, dot);
    return base + "_onejaw.json";
}

bool load_onejaw_json(const std::string& path, OneJawTrack& track, std::string* error) {
    track = OneJawTrack{};
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes, kMaxMouthFileBytes)) {
        if (error) *error = "no " + path;
        return false;
    }
    Reader r;
    r.text.assign(bytes.begin(), bytes.end());
    r.ws();
    if (r.peek() != '{') {
        if (error) *error = path + ": not a JSON object";
        return false;
    }
    ++r.pos;
    bool have_items = false;
    r.ws();
    if (r.peek() == '}') {
        // An empty object has no items, so it takes the same failure path as malformed text.
        r.err = true;
    } else {
        for (;;) {
            const std::string key = r.str();
            if (r.err || !r.expect(':')) break;
            if (key == "offset_mm") {
                track.offset_mm = r.num();
            } else if (key == "items") {
                have_items = true;
                read_items(r, track);
            } else {
                r.skip(0);
            }
            if (r.err) break;
            r.ws();
            if (r.peek() != ',') break;
            ++r.pos;
        }
    }
    // An items array is required, though it may be empty; offset_mm is optional and stays 0 when
    // absent.
    if (have_items && !r.err) return true;
    if (error) *error = path + ": malformed mouth json (at byte " + std::to_string(r.pos) + ")";
    // Frames read before the error are discarded, so a caller never sees half a file.
    track = OneJawTrack{};
    return false;
}

}  // namespace kx2
