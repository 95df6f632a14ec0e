// The host's application progress dialog of an analysis run, as one small
// object: made at the first progress report, updated by each one, disposed at
// the end of the run or at idle time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "src/ae/ae_types.h"

namespace orw {

// Widens each byte of a literal (terminator included) to a 16-bit unit.
template <size_t N>
std::array<uint16_t, N> utf16(const char (&text)[N]) {
    std::array<uint16_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
    return out;
}

class AEProgressDialog {
public:
    AEProgressDialog(PF_InData* in_data, const uint16_t* title, bool use_fallback);
    ~AEProgressDialog();
    AEProgressDialog(const AEProgressDialog&) = delete;
    AEProgressDialog& operator=(const AEProgressDialog&) = delete;

    // True when the user cancelled.
    bool update(int32_t count, int32_t total);
    // The host's code (0 with nothing to dispose); threw tells whether the
    // host call threw.
    PF_Err dispose(bool* threw);
    bool active() const { return active_; }

private:
    PF_InData* in_data_;
    SPBasicSuite* basic_;
    PF_AppProgressDialogP handle_ = nullptr;
    bool active_ = false;
    bool use_fallback_;
};

}  // namespace orw
