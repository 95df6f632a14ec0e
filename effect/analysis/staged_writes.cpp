/*
 * Buffers writes, deletes and clear ranges in memory and replays them onto the host on commit.
 * Writes and deletes share one ordered list, ops_, while the ranges to clear first sit apart in
 * clears_. A read searches ops_ from newest to oldest, then the clear ranges, and asks the host
 * only when neither covers the frame, so a run sees the state the host would hold after a commit.
 */
#include "effect/analysis/staged_writes.h"

#include <algorithm>

namespace kx2 {

const std::vector<std::string>& analyze_per_frame_ids() {
    static const std::vector<std::string> ids = {
        "head_pos",      "pitch",          "yaw",      "roll",          "scale",         "left_eye_pos",
        "right_eye_pos", "nose_pos",       "lips_pos", "left_mouth_pos", "right_mouth_pos", "vez_data",
        "kx2_raw_pose",  "kx2_expr_trust", "kx2_body_kp", "vez_shelf_data"};
    return ids;
}

// The host is held by reference, so it must outlive this object. The three base-class fields are
// copied once, here.
StagedAnalysisContext::StagedAnalysisContext(hostweave::AnalysisContext& host) : host_(host) {
    source_downsample = host.source_downsample;
    progress_hook = host.progress_hook;
    message_hook = host.message_hook;
}

void StagedAnalysisContext::write_float(const std::string& id, int frame, double v) {
    ops_.push_back(Op{Kind::Float, id, frame, frame, v, 0.0, {}});
}

void StagedAnalysisContext::write_point2d(const std::string& id, int frame, double x, double y) {
    ops_.push_back(Op{Kind::Point, id, frame, frame, x, y, {}});
}

// The bytes are copied, so the caller may free its buffer on return. A null pointer is staged as
// an empty record whatever n says.
void StagedAnalysisContext::write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    ops_.push_back(Op{Kind::Arb, id, frame, frame, 0.0, 0.0, p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>()});
}

// The ends are sorted because last_touch tests frame >= op.frame and frame <= op.frame_to: a call
// with 9 and 3 is stored as 3 to 9, both included.
void StagedAnalysisContext::delete_keys(const std::string& id, int from, int to) {
    ops_.push_back(Op{Kind::Delete, id, std::min(from, to), std::max(from, to), 0.0, 0.0, {}});
}

// Scans backwards so the latest operation decides. With a write at frame 5, then a delete of 0 to
// 10, the delete is found and the read fails; one more write at 5 makes that write win. A delete
// matches whatever the kind asked for, a write only its own kind. The signed index lets the loop
// end below zero.
long StagedAnalysisContext::last_touch(const std::string& id, int frame, Kind write_kind) const {
    for (long i = static_cast<long>(ops_.size()) - 1; i >= 0; --i) {
        const Op& op = ops_[static_cast<size_t>(i)];
        if (op.id != id) continue;
        if (op.kind == Kind::Delete && frame >= op.frame && frame <= op.frame_to) return i;
        if (op.kind == write_kind && op.frame == frame) return i;
    }
    return -1;
}

bool StagedAnalysisContext::read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) {
    const long i = last_touch(id, frame, Kind::Arb);
    if (i >= 0) {
        const Op& op = ops_[static_cast<size_t>(i)];
        if (op.kind == Kind::Delete) return false;
        out = op.bytes;
        return true;
    }
    // Reached only when no staged operation touches the frame. A range due to be cleared already
    // reads as having no key, though the host still holds the old one.
    for (const auto& c : clears_)
        if (c.first == id && frame >= c.second.first && frame <= c.second.second) return false;
    return host_.read_arbitrary(id, frame, out);
}

bool StagedAnalysisContext::read_float(const std::string& id, int frame, double& v) {
    const long i = last_touch(id, frame, Kind::Float);
    if (i >= 0) {
        const Op& op = ops_[static_cast<size_t>(i)];
        if (op.kind == Kind::Delete) return false;
        v = op.a;
        return true;
    }
    for (const auto& c : clears_)
        if (c.first == id && frame >= c.second.first && frame <= c.second.second) return false;
    return host_.read_float(id, frame, v);
}

bool StagedAnalysisContext::read_point2d(const std::string& id, int frame, double& x, double& y) {
    const long i = last_touch(id, frame, Kind::Point);
    if (i >= 0) {
        const Op& op = ops_[static_cast<size_t>(i)];
        if (op.kind == Kind::Delete) return false;
        x = op.a;
        y = op.b;
        return true;
    }
    for (const auto& c : clears_)
        if (c.first == id && frame >= c.second.first && frame <= c.second.second) return false;
    return host_.read_point2d(id, frame, x, y);
}

// Kept out of ops_ so the clears run ahead of the staged writes at commit, however late in the run
// this is called.
void StagedAnalysisContext::clear_on_commit(const std::vector<std::string>& ids, int from, int to) {
    for (const std::string& id : ids) clears_.emplace_back(id, std::make_pair(std::min(from, to), std::max(from, to)));
}

void StagedAnalysisContext::commit() {
    // Clears must come first: run after the replay, they would delete the keys just written over
    // the same range.
    for (const auto& c : clears_) host_.delete_keys(c.first, c.second.first, c.second.second);
    for (const Op& op : ops_) {
        switch (op.kind) {
            case Kind::Float: host_.write_float(op.id, op.frame, op.a); break;
            case Kind::Point: host_.write_point2d(op.id, op.frame, op.a, op.b); break;
            case Kind::Arb: host_.write_arbitrary(op.id, op.frame, op.bytes.data(), op.bytes.size()); break;
            case Kind::Delete: host_.delete_keys(op.id, op.frame, op.frame_to); break;
        }
    }
    // Emptying both lists makes a second commit a no-op.
    discard();
}

void StagedAnalysisContext::discard() {
    ops_.clear();
    clears_.clear();
}

}  // namespace kx2
