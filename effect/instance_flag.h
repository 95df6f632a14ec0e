// A yes/no of an effect instance that render threads read while the main
// thread's analysis or viewer writes it: every read and write is atomic, and
// the instance block can still be reset by assignment.
#pragma once

#include <atomic>

namespace kx2 {

struct InstanceFlag {
    std::atomic<bool> value{false};

    InstanceFlag(bool v = false) : value(v) {}  // NOLINT: reads as the bool it holds
    InstanceFlag(const InstanceFlag& other) : value(other.value.load()) {}
    InstanceFlag& operator=(const InstanceFlag& other) {
        value.store(other.value.load());
        return *this;
    }
    InstanceFlag& operator=(bool v) {
        value.store(v);
        return *this;
    }
    operator bool() const { return value.load(); }  // NOLINT: used as a plain bool
};

}  // namespace kx2
