// Per-frame records kept in OpenFX string parameters.
//
// A record is stored as one line of base64 text. Hosts that animate strings
// keep one key per record time; hosts that cannot get one static text holding
// every record with its time, headed by "HWF1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hostweave {
namespace ofx_arb_frames {

// Record time (host frames) -> record text.
using TimeMap = std::map<double, std::string>;

// Key under which a text without the header is kept: one record for all times.
constexpr double kTimelessKey = -1e300;

std::string pack(const TimeMap& frames);
TimeMap unpack(const std::string& text);

// The record in force at time t: greatest key <= t + 1e-6, else the first
// entry, else empty.
std::string value_at(const TimeMap& frames, double t);

// Removes every entry with lo <= key <= hi; returns how many went.
size_t erase_span(TimeMap& frames, double lo, double hi);

}  // namespace ofx_arb_frames

namespace ofx {

std::string arb_base64_encode(const void* bytes, size_t n);
std::vector<uint8_t> arb_base64_decode(const std::string& text);

// Looks t up in the packed text through a process-wide cache of unpacked
// texts keyed by parameter id, so a render does not unpack megabytes of text
// per frame.
std::string arb_frames_value_at(const std::string& id, const std::string& text, double t);

// Drops every cached unpacked text (for tests).
void arb_frames_cache_clear();

// How many bytes a stored record must hold before a reader may use it: a
// shorter record would leave a stale tail in the reader's buffer.
size_t arb_required_size(size_t reader_size, uint64_t declared_size);

}  // namespace ofx
}  // namespace hostweave
