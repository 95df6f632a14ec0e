// Render hands each drawn frame's viewer snapshot to the overlay through this
// store. Entries are keyed by the instance block that published them; the key
// is compared by address only and never dereferenced.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "pins/view_frame.h"

namespace kx2 {
namespace pins {

class ViewStore {
public:
    struct Entry {
        const void* key = nullptr;
        ViewFrame frame;  // frame.time is the entry's time
    };

    // Snapshots an instance may hold; the oldest falls out first.
    static constexpr size_t kPerInstance = 6;
    // Times closer than this are the same frame drawn again.
    static constexpr double kSameTime = 1e-9;

    // Stores the frame as the newest entry of key, replacing one of the same
    // time and dropping the key's oldest entry once it holds kPerInstance.
    void publish(const void* key, ViewFrame frame);
    // The same, keyed by frame->owner; a null pointer publishes nothing.
    void publish(const std::shared_ptr<const ViewFrame>& frame);
    // Copies the newest frame of key whose time lies within tolerance of
    // time into out; false (out untouched) when there is none.
    bool get(const void* key, double time, double tolerance, ViewFrame& out) const;
    // Removes every entry of key, keeping the others in order.
    void forget(const void* key);
    // Number of entries held for key.
    size_t count(const void* key) const;

private:
    mutable std::mutex mu_;
    std::deque<Entry> entries_;  // oldest at the front
};

// The one store of the process, shared by every instance.
extern ViewStore g_pin_views;

// Render's way in: publishes into g_pin_views under the instance block and,
// when the block differs from the one published for last (any thread), logs
// that render now publishes for it.
void publish_render_view(const void* instance, ViewFrame frame);

}  // namespace pins
}  // namespace kx2
