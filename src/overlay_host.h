// Host access for effect code running inside one viewer-overlay call (a draw
// or a pointer event) or a parameter change. An adapter that has no per-call
// services of its own for this installs one for the duration of the call on
// the calling thread; outside such a call there is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostweave {

class OverlayHost {
public:
    virtual ~OverlayHost() = default;
    // Time of the call, in the unit the adapter's render contexts report.
    virtual double time() = 0;
    // False when the parameter cannot be read; `value` is then left alone.
    virtual bool read_value(const std::string& id, double& value) = 0;
    virtual bool write_value(const std::string& id, double value) = 0;
    // Sets a key at the call's time.
    virtual bool key_value(const std::string& id, double value) = 0;
    // Arbitrary-data parameters: the record in force at the call's time, and
    // a write that holds for every time.
    virtual bool read_arb(const std::string& id, std::vector<uint8_t>& bytes) = 0;
    virtual bool write_arb(const std::string& id, const uint8_t* bytes, size_t size) = 0;
};

// The host of the overlay call running on this thread, or null.
OverlayHost* current_overlay_host();

// Makes `host` current on this thread until the scope ends.
class OverlayHostScope {
public:
    explicit OverlayHostScope(OverlayHost* host);
    ~OverlayHostScope();
    OverlayHostScope(const OverlayHostScope&) = delete;
    OverlayHostScope& operator=(const OverlayHostScope&) = delete;

private:
    OverlayHost* previous_;
};

}  // namespace hostweave
