#include "pins/view_store.h"

#include <algorithm>

namespace kx2 {
namespace pins {

ViewStore g_pin_views;

namespace {
constexpr size_t kMaxFrames = 64;
}

void ViewStore::publish(std::shared_ptr<const ViewFrame> frame) {
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(std::move(frame));
    while (frames_.size() > kMaxFrames) frames_.pop_front();
}

void ViewStore::forget(const void* owner) {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.erase(std::remove_if(frames_.begin(), frames_.end(),
                                 [owner](const std::shared_ptr<const ViewFrame>& f) { return f->owner == owner; }),
                  frames_.end());
}

size_t ViewStore::count(const void* owner) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(),
                                             [owner](const std::shared_ptr<const ViewFrame>& f) {
                                                 return f->owner == owner;
                                             }));
}

size_t ViewStore::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
}

}  // namespace pins
}  // namespace kx2
