// Process-wide objects of this binary that a host's unload gives back.
//
// An object built on first use registers how to release itself. When the host
// unloads the binary (OpenFX: the Unload action; After Effects: global
// set-down) the adapter calls release_process_objects(), which releases them
// newest first. A released object is built again on its next use, since a
// host may load the same image again without unmapping it. At process exit
// nothing is released: threads may still use the objects then.
#pragma once

#include <atomic>
#include <mutex>

namespace hostweave {

namespace process_objects_detail {

struct Release {
    void (*release)(void*);
    void* object;
    bool first;  // stops work still running: before every other release
};

// Plain storage with no destructor, so an object built while static
// destructors run can still register.
struct Registry {
    static constexpr int kSlots = 64;
    std::mutex mu;
    Release slots[kSlots];
    int count = 0;
};

inline Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace process_objects_detail

// Registers `release(object)` to run at the next release_process_objects();
// with `first`, before every release registered without it (for work that
// may still be running on its own threads and uses the other objects). With
// every slot taken the object is simply kept.
inline void register_process_release(void (*release)(void*), void* object, bool first = false) {
    process_objects_detail::Registry& r = process_objects_detail::registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.count < process_objects_detail::Registry::kSlots) r.slots[r.count++] = {release, object, first};
}

// Releases every registered object, those registered `first` before the
// others, each group newest first, and forgets them.
inline void release_process_objects() {
    process_objects_detail::Registry& r = process_objects_detail::registry();
    for (const bool first : {true, false}) {
        for (;;) {
            process_objects_detail::Release next{};
            {
                std::lock_guard<std::mutex> lock(r.mu);
                int k = r.count - 1;
                while (k >= 0 && r.slots[k].first != first) --k;
                if (k < 0) break;
                next = r.slots[k];
                for (; k + 1 < r.count; ++k) r.slots[k] = r.slots[k + 1];
                --r.count;
            }
            next.release(next.object);
        }
    }
}

// One process-wide T, built on first use under its own mutex and released
// with the binary's other process objects. `before_release`, when given, runs
// first (to stop and join the object's threads, say) and may keep the object
// by answering false, for good: it is not offered for release again. `first`
// as for register_process_release.
template <class T>
class ProcessObject {
public:
    constexpr ProcessObject() = default;
    constexpr explicit ProcessObject(bool (*before_release)(T&), bool first = false)
        : before_release_(before_release), first_(first) {}

    T& get() {
        if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
        std::lock_guard<std::mutex> lock(mu_);
        T* p = ptr_.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new T();
            register_process_release(&ProcessObject::release_thunk, this, first_);
            ptr_.store(p, std::memory_order_release);
        }
        return *p;
    }
    // The object when it is built, else null.
    T* peek() const { return ptr_.load(std::memory_order_acquire); }
    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        T* p = ptr_.load(std::memory_order_relaxed);
        if (p == nullptr || (before_release_ != nullptr && !before_release_(*p))) return;
        ptr_.store(nullptr, std::memory_order_release);
        delete p;
    }

private:
    static void release_thunk(void* self) { static_cast<ProcessObject*>(self)->release(); }
    std::mutex mu_;
    std::atomic<T*> ptr_{nullptr};
    bool (*before_release_)(T&) = nullptr;
    bool first_ = false;
};

}  // namespace hostweave
