/*
 * Keeps a short history of snapshots per instance in one deque, guarded by one mutex. Publishing
 * appends at the back, so trimming looks for the oldest entry from the front and reading looks for
 * the newest from the back. Frames are moved in and copied out under the lock, so a reader never
 * holds a reference into the deque.
 */
#include "pins/view_store.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>

#include "src/log.h"

namespace kx2 {
namespace pins {

ViewStore g_pin_views;

void ViewStore::publish(const void* key, ViewFrame frame) {
    std::lock_guard<std::mutex> lock(mu_);
    const double t = frame.time;
    // Counts this key's entries that survive the same-time replacement, which decides whether the
    // limit applies.
    size_t remaining = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->key != key) {
            ++it;
            continue;
        }
        // A NaN difference fails the test, so a NaN time never replaces.
        if (std::fabs(it->frame.time - t) <= kSameTime) {
            it = entries_.erase(it);
        } else {
            ++remaining;
            ++it;
        }
    }
    // Removing one is enough, since each call adds one: six entries at other times drop to five
    // and return to six.
    if (remaining >= kPerInstance) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key == key) {
                entries_.erase(it);
                break;
            }
        }
    }
    entries_.push_back(Entry{key, std::move(frame)});
}

void ViewStore::publish(const std::shared_ptr<const ViewFrame>& frame) {
    if (frame) publish(frame->owner, *frame);
}

bool ViewStore::get(const void* key, double time, double tolerance, ViewFrame& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        // The newest published match wins, even if an older entry lies closer in time. A NaN
        // difference matches nothing.
        if (it->key == key && tolerance >= std::fabs(it->frame.time - time)) {
            out = it->frame;
            return true;
        }
    }
    return false;
}

// Keys are bare addresses, so entries left behind would also match a later block placed at the
// same address.
void ViewStore::forget(const void* key) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->key == key)
            it = entries_.erase(it);
        else
            ++it;
    }
}

void publish_render_view(const void* instance, ViewFrame frame) {
    static std::atomic<const void*> last{nullptr};
    // The exchange makes reading and replacing one step across threads. Publishing for A, A, B, A
    // logs three lines, not four.
    if (last.exchange(instance) != instance) {
        char line[96];
        std::snprintf(line, sizeof line, "pins: render publishes snapshots for inst=%p", instance);
        hostweave::diag::write(hostweave::LogLevel::Info, line);
    }
    g_pin_views.publish(instance, std::move(frame));
}

size_t ViewStore::count(const void* key) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Entry& e : entries_) n += e.key == key ? 1 : 0;
    return n;
}

}  // namespace pins
}  // namespace kx2
