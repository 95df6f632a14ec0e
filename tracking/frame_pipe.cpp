/*
 * Passes frames between two threads through a bounded queue and returns used pixel buffers by a
 * separate spare list. One mutex guards both lists and the closed flag, and one condition variable
 * wakes both sides. Closing is final, since nothing clears the flag.
 */
#include "tracking/frame_pipe.h"

#include <algorithm>
#include <utility>

namespace kx2 {

// A depth of zero would leave push() waiting until the pipe closed.
FramePipe::FramePipe(size_t depth) : depth_(std::max<size_t>(1, depth)) {}

bool FramePipe::push(PipedFrame&& f) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || waiting_.size() < depth_; });
    if (closed_) return false;
    waiting_.push_back(std::move(f));
    most_waiting_ = std::max(most_waiting_, waiting_.size());
    lock.unlock();
    // Producer and consumer share cv_, so waking a single waiter could pick the wrong side.
    cv_.notify_all();
    return true;
}

bool FramePipe::pop(PipedFrame& f) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
    // Emptiness is tested rather than closed_, so frames queued before close() still come out.
    if (waiting_.empty()) return false;
    f = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return true;
}

void FramePipe::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

void FramePipe::abort() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        waiting_.clear();
    }
    cv_.notify_all();
}

void FramePipe::give_back(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // One buffer per frame in flight is all the fetching side can use.
    if (spare_.size() <= depth_) spare_.push_back(std::move(buffer));
}

std::vector<uint8_t> FramePipe::take_buffer() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

size_t FramePipe::most_waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return most_waiting_;
}

}  // namespace kx2
