// The arbitrary-data callback: the host's record parameters are plain byte
// blocks of a declared size; only interpolation looks inside, through the
// function the effect attached to the entry.
#include <algorithm>
#include <cstring>
#include <vector>

#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

// Manages the memory of arbitrary parameter values for the host: creating, copying, flattening,
// blending and comparing them. HandleArbitraryCallback reads the declared size from the refcon and
// passes it on to each operation that needs one; a size of 0 means that a value is as long as its
// own handle. Handles wraps the host's memory callbacks and turns a missing callback or null
// handle into a null, zero or no-op result. Reads go through zero-padded buffers, so a handle
// shorter than the declared size never causes a read past its end.
struct Handles {
    const PF_UtilCallbacks* u;

    PF_Handle make(uint64_t n) const { return u->host_new_handle != nullptr ? u->host_new_handle(n) : nullptr; }
    void* lock(PF_Handle h) const { return h != nullptr && u->host_lock_handle != nullptr ? u->host_lock_handle(h) : nullptr; }
    void unlock(PF_Handle h) const {
        if (h != nullptr && u->host_unlock_handle != nullptr) u->host_unlock_handle(h);
    }
    uint64_t size(PF_Handle h) const {
        return h != nullptr && u->host_get_handle_size != nullptr ? u->host_get_handle_size(h) : 0;
    }
    void dispose(PF_Handle h) const {
        if (h != nullptr && u->host_dispose_handle != nullptr) u->host_dispose_handle(h);
    }

    // A new zeroed block of n bytes, the first `m` of them from src.
    PF_Handle block(uint64_t n, const void* src, uint64_t m) const {
        PF_Handle h = make(n);
        if (h == nullptr) return nullptr;
        if (void* p = lock(h)) {
            std::memset(p, 0, n);
            // Copies the smaller of the two lengths: n = 16 with m = 4 gives four source bytes
            // followed by twelve zeros.
            if (src != nullptr && m > 0) std::memcpy(p, src, std::min(n, m));
            unlock(h);
        }
        return h;
    }

    // Copies up to s bytes of h into a zeroed buffer of s bytes; false when h
    // cannot be locked.
    bool read_into(PF_Handle h, std::vector<uint8_t>& buf, uint64_t s) const {
        // Sized before anything can fail, so even after a false return buf holds s zero bytes. The
        // interpolation relies on this for its left value.
        buf.assign(s, 0);
        const uint64_t n = std::min(size(h), s);
        void* p = lock(h);
        if (p == nullptr) return false;
        if (n > 0) std::memcpy(buf.data(), p, n);
        unlock(h);
        return true;
    }
};

PF_Err interpolate(const Handles& h, PF_ArbParamsExtra& x, uint64_t s) {
    auto& ip = x.u.interp_func_params;
    if (ip.left_arbH == nullptr || ip.interpPH == nullptr) return kErrNone;
    // Without a declared size there is no common layout to blend, so the result is a copy of the
    // left value at its own length, with one byte as the minimum.
    if (s == 0) {
        if (*ip.interpPH != nullptr) {
            h.dispose(*ip.interpPH);
            *ip.interpPH = nullptr;
        }
        const uint64_t n = std::max<uint64_t>(h.size(ip.left_arbH), 1);
        std::vector<uint8_t> left;
        const bool ok = h.read_into(ip.left_arbH, left, n);
        *ip.interpPH = h.block(n, ok ? left.data() : nullptr, n);
        return *ip.interpPH == nullptr ? kErrOutOfMemory : kErrNone;
    }
    // An output handle that is large enough is reused and a smaller one is replaced. With s = 16,
    // an 8-byte handle is disposed and remade, while a 32-byte one stays and only its first 16
    // bytes are written.
    if (*ip.interpPH != nullptr && h.size(*ip.interpPH) < s) {
        h.dispose(*ip.interpPH);
        *ip.interpPH = nullptr;
    }
    if (*ip.interpPH == nullptr) {
        *ip.interpPH = h.make(s);
        if (*ip.interpPH == nullptr) return kErrOutOfMemory;
    }
    ArbitraryInterpFn fn = nullptr;
    auto it = g_arb_interpolators.find(x.id);
    if (it != g_arb_interpolators.end()) fn = it->second;
    std::vector<uint8_t> a, b;
    // The function gets private buffers of exactly s bytes instead of locked handles, so it may
    // read s bytes from both sides even if a key was stored shorter.
    h.read_into(ip.left_arbH, a, s);
    const bool have_right = ip.right_arbH != nullptr && h.read_into(ip.right_arbH, b, s);
    if (void* out = h.lock(*ip.interpPH)) {
        // With no function registered for this id, or no readable right key, the left value is
        // held instead of blended.
        if (fn == nullptr || !have_right) {
            std::memcpy(out, a.data(), s);
        } else {
            fn(out, a.data(), b.data(), ip.tF, s);
        }
        h.unlock(*ip.interpPH);
    }
    return kErrNone;
}

int32_t compare(const Handles& h, PF_Handle a, PF_Handle b, uint64_t s) {
    // Two null handles count as equal; one null against a real handle does not.
    if (a == nullptr || b == nullptr) return a == b ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
    // With a declared size, both sides are padded to it before comparing: for s = 8, a 4-byte
    // value equals an 8-byte one with the same start and four trailing zeros. Without one,
    // differing lengths already mean unequal.
    uint64_t n = s;
    if (s == 0) {
        n = h.size(a);
        if (n != h.size(b)) return PF_ArbCompare_NOT_EQUAL;
    }
    std::vector<uint8_t> ba, bb;
    const bool oka = h.read_into(a, ba, n);
    const bool okb = h.read_into(b, bb, n);
    return oka && okb && ba == bb ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
}

}  // namespace

PF_Err HandleArbitraryCallback(PF_InData* in_data, PF_ArbParamsExtra* extra) {
    if (in_data == nullptr || extra == nullptr || in_data->utils == nullptr) return kErrNone;
    const Handles h{in_data->utils};
    PF_ArbParamsExtra& x = *extra;
    // The refcon is a byte count stored in a pointer-sized field. It is converted to a number and
    // must not be dereferenced.
    const uint64_t s = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(x.refconPV));
    const uint64_t s1 = s == 0 ? 1 : s;
    switch (x.which_function) {
    case PF_Arbitrary_NEW_FUNC:
        if (x.u.new_func_params.arbPH != nullptr) *x.u.new_func_params.arbPH = h.block(s1, nullptr, 0);
        break;
    case PF_Arbitrary_DISPOSE_FUNC:
        h.dispose(x.u.dispose_func_params.arbH);
        break;
    case PF_Arbitrary_COPY_FUNC: {
        auto& c = x.u.copy_func_params;
        if (c.src_arbH == nullptr || c.dst_arbPH == nullptr) break;
        const uint64_t m = h.size(c.src_arbH);
        // Takes the larger size so that a copy never truncates: a 4-byte source with s = 16
        // becomes 16 bytes with a zero tail, and a 32-byte source keeps all 32.
        const uint64_t n = std::max(m, s1);
        void* src = h.lock(c.src_arbH);
        *c.dst_arbPH = h.block(n, src, src != nullptr ? m : 0);
        if (src != nullptr) h.unlock(c.src_arbH);
        break;
    }
    case PF_Arbitrary_FLAT_SIZE_FUNC: {
        auto& f = x.u.flat_size_func_params;
        if (f.flat_data_sizePLu == nullptr) break;
        uint64_t n = s;
        if (n == 0) n = f.arbH != nullptr ? h.size(f.arbH) : 1;
        *f.flat_data_sizePLu = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
        break;
    }
    case PF_Arbitrary_FLATTEN_FUNC: {
        auto& f = x.u.flatten_func_params;
        if (f.arbH == nullptr || f.flat_dataPV == nullptr) break;
        const uint64_t hs = h.size(f.arbH);
        // The host's buffer size is the upper limit. With s = 16, a handle of 8 and a buffer of
        // 12, n is 12: eight bytes are copied and the last four stay zero.
        const uint64_t n = std::min<uint64_t>(s != 0 ? s : hs, f.buf_sizeLu);
        std::memset(f.flat_dataPV, 0, n);
        if (void* p = h.lock(f.arbH)) {
            std::memcpy(f.flat_dataPV, p, std::min(n, hs));
            h.unlock(f.arbH);
        }
        break;
    }
    case PF_Arbitrary_UNFLATTEN_FUNC: {
        auto& f = x.u.unflatten_func_params;
        if (f.flat_dataPV == nullptr || f.buf_sizeLu == 0 || f.arbPH == nullptr) break;
        // Flat data shorter than the declared size is padded with zeros, and longer data is kept
        // whole.
        const uint64_t n = std::max<uint64_t>(s, f.buf_sizeLu);
        *f.arbPH = h.block(n, f.flat_dataPV, f.buf_sizeLu);
        break;
    }
    case PF_Arbitrary_INTERP_FUNC:
        return interpolate(h, x, s);
    case PF_Arbitrary_COMPARE_FUNC: {
        auto& c = x.u.compare_func_params;
        if (c.compareP != nullptr) *c.compareP = compare(h, c.a_arbH, c.b_arbH, s);
        break;
    }
    default:
        break;  // no text form of a value is offered
    }
    return kErrNone;
}

}  // namespace ae
}  // namespace hostweave
