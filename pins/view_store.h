// Render hands each drawn frame's viewer snapshot to the overlay through this
// store; entries are keyed by the instance block that published them.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

namespace kx2 {
namespace pins {

struct ViewFrame {
    const void* owner = nullptr;  // instance block, may be null
    double time = 0.0;
};

class ViewStore {
public:
    void publish(std::shared_ptr<const ViewFrame> frame);
    // Removes every snapshot of this owner; a null owner removes the entries
    // stored without one.
    void forget(const void* owner);
    size_t count(const void* owner) const;
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<const ViewFrame>> frames_;
};

extern ViewStore g_pin_views;

}  // namespace pins
}  // namespace kx2
