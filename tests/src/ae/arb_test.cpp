// The arbitrary-data callback over host handles.
#include <cstring>

#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;

// Sends arbitrary-data requests through the effect's command entry and checks the handles, sizes
// and bytes that come back. A test builds a request with extra(), fills in the union member that
// belongs to the chosen function, and runs the command on the host. The declared size travels with
// each request, and a declared size of 0 leaves the handle's own size to decide. The blend
// function records its calls in a global that SetUp resets, so a test can tell a blend from a
// plain copy.
struct InterpCall {
    int calls = 0;
    size_t size = 0;
    double t = 0.0;
};
InterpCall g_interp;

// Copies the left value whole and blends only the first byte, so 10 and 30 at t = 0.5 give 20. It
// is registered as a plain function pointer without a context argument, which is why it reports
// through g_interp.
void blend_first_byte(void* out, const void* a, const void* b, double t, size_t n) {
    ++g_interp.calls;
    g_interp.size = n;
    g_interp.t = t;
    std::memcpy(out, a, n);
    static_cast<uint8_t*>(out)[0] = static_cast<uint8_t>(static_cast<const uint8_t*>(a)[0] * (1 - t) +
                                                         static_cast<const uint8_t*>(b)[0] * t);
}

class ArbTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            // Only this entry has an interpolation function; the identity entry below has none and
            // shows the fallback.
            p.add_arbitrary("vez_data", "Pose", 3328).host_id(20).interpolation(&blend_first_byte);
            p.add_arbitrary("vez_identity", "Identity", 2032).host_id(21);
            p.add_arbitrary("zerirora_cache", "Cache", 0).host_id(22);
        };
        start();
        g_interp = InterpCall{};
    }
    PF_ArbParamsExtra extra(int which, uint64_t size, int16_t id) {
        PF_ArbParamsExtra x{};
        x.which_function = which;
        x.id = id;
        // The pointer field carries the size as an integer; it is not an address to follow.
        x.refconPV = reinterpret_cast<void*>(static_cast<uintptr_t>(size));
        return x;
    }
    PF_Handle filled(uint64_t n, uint8_t v) {
        PF_Handle h = host.new_handle(n);
        std::memset(Host::handle_data(h), v, n);
        return h;
    }
};

TEST_F(ArbTest, NewAndFlatSize) {
    PF_Handle h = nullptr;
    auto x = extra(PF_Arbitrary_NEW_FUNC, 3328, 20);
    x.u.new_func_params.arbPH = &h;
    ASSERT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 0);
    ASSERT_EQ(Host::handle_size(h), 3328u);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(h))[3327], 0);
    PF_Handle one = nullptr;
    // A declared size of 0 still gives a handle of one byte, not an empty one.
    x = extra(PF_Arbitrary_NEW_FUNC, 0, 22);
    x.u.new_func_params.arbPH = &one;
    ASSERT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 0);
    EXPECT_EQ(Host::handle_size(one), 1u);

    PF_Handle big = filled(5000, 1);
    uint32_t flat = 0;
    x = extra(PF_Arbitrary_FLAT_SIZE_FUNC, 0, 22);
    x.u.flat_size_func_params = {big, &flat};
    host.run(ae::kCmdArbitraryCallback, &x);
    EXPECT_EQ(flat, 5000u);
    // With a declared size the answer is that size, 3328, although the handle holds 5000 bytes.
    x = extra(PF_Arbitrary_FLAT_SIZE_FUNC, 3328, 20);
    x.u.flat_size_func_params = {big, &flat};
    host.run(ae::kCmdArbitraryCallback, &x);
    EXPECT_EQ(flat, 3328u);

    for (PF_Handle d : {h, one, big}) {
        x = extra(PF_Arbitrary_DISPOSE_FUNC, 0, 0);
        x.u.dispose_func_params.arbH = d;
        host.run(ae::kCmdArbitraryCallback, &x);
    }
    EXPECT_EQ(host.live_handles, 0);
}

TEST_F(ArbTest, FlattenUnflattenAndCopyPadOrCut) {
    PF_Handle v = filled(3328, 7);
    uint8_t buf[100];
    auto x = extra(PF_Arbitrary_FLATTEN_FUNC, 3328, 20);
    // The buffer holds 100 bytes and the value 3328, so the output must be cut to the buffer.
    x.u.flatten_func_params = {v, sizeof(buf), buf};
    host.run(ae::kCmdArbitraryCallback, &x);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[99], 7);

    // Flat data 64 bytes short of the declared 3328: bytes 0 to 3263 are copied and the rest must
    // read as zero.
    std::vector<uint8_t> flat(3264, 9);
    PF_Handle out = nullptr;
    x = extra(PF_Arbitrary_UNFLATTEN_FUNC, 3328, 20);
    x.u.unflatten_func_params = {static_cast<uint32_t>(flat.size()), flat.data(), &out};
    host.run(ae::kCmdArbitraryCallback, &x);
    ASSERT_EQ(Host::handle_size(out), 3328u);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(out))[3263], 9);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(out))[3264], 0);

    // Data longer than the declared size is kept whole, and the copy below follows the source's
    // 4000 bytes too.
    std::vector<uint8_t> longer(4000, 3);
    PF_Handle out2 = nullptr;
    x.u.unflatten_func_params = {static_cast<uint32_t>(longer.size()), longer.data(), &out2};
    host.run(ae::kCmdArbitraryCallback, &x);
    EXPECT_EQ(Host::handle_size(out2), 4000u);

    PF_Handle copy = nullptr;
    x = extra(PF_Arbitrary_COPY_FUNC, 3328, 20);
    x.u.copy_func_params = {out2, &copy};
    host.run(ae::kCmdArbitraryCallback, &x);
    EXPECT_EQ(Host::handle_size(copy), 4000u);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(copy))[3999], 3);

    // A marker value, never followed as a pointer: a copy from a null source must leave the output
    // as it was.
    PF_Handle none = reinterpret_cast<PF_Handle>(1);
    x.u.copy_func_params = {nullptr, &none};
    host.run(ae::kCmdArbitraryCallback, &x);
    EXPECT_EQ(none, reinterpret_cast<PF_Handle>(1));
}

TEST_F(ArbTest, InterpolationUsesTheEntryFunctionOrHoldsTheLeftKey) {
    PF_Handle left = filled(3328, 10);
    PF_Handle right = filled(3328, 30);
    PF_Handle result = nullptr;
    auto x = extra(PF_Arbitrary_INTERP_FUNC, 3328, 20);
    x.u.interp_func_params = {left, right, 0.5, &result};
    ASSERT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 0);
    EXPECT_EQ(g_interp.calls, 1);
    EXPECT_EQ(g_interp.size, 3328u);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(result))[0], 20);
    PF_Handle reused = result;
    // With no right key the left value is held and the blend is not called. The result handle
    // already exists, so it is written in place, not replaced.
    x.u.interp_func_params = {left, nullptr, 0.5, &result};
    ASSERT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 0);
    EXPECT_EQ(result, reused);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(result))[0], 10);
    EXPECT_EQ(g_interp.calls, 1);

    PF_Handle ident = nullptr;
    x = extra(PF_Arbitrary_INTERP_FUNC, 2032, 21);
    // Without an interpolation function the left value is held even at t = 0.9.
    x.u.interp_func_params = {left, right, 0.9, &ident};
    ASSERT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 0);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(ident))[2031], 10);

    // Set only after the input handles exist. The null result forces a new allocation, whose
    // failure comes back as error 4.
    host.fail_alloc = true;
    PF_Handle fail = nullptr;
    x.u.interp_func_params = {left, right, 0.9, &fail};
    EXPECT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 4);
    EXPECT_TRUE(log_has("EffectMain: returning error 4 to AE (cmd=22)"));
}

TEST_F(ArbTest, CompareTable) {
    PF_Handle a = filled(5, 1), b = filled(6, 1);
    PF_Handle v1 = filled(3400, 2), v2 = filled(3400, 2);
    static_cast<uint8_t*>(Host::handle_data(v2))[3350] = 9;  // beyond the declared size
    // Two nulls are equal, one null is not. With 3328 declared the differing byte 3350 is ignored;
    // with 0 the whole handles count, so that byte, or a length of 5 against 6, makes them differ.
    struct Case {
        PF_Handle l, r;
        uint64_t s;
        int32_t want;
    } cases[] = {
        {nullptr, nullptr, 3328, PF_ArbCompare_EQUAL},   {nullptr, v1, 3328, PF_ArbCompare_NOT_EQUAL},
        {a, b, 0, PF_ArbCompare_NOT_EQUAL},              {v1, v2, 3328, PF_ArbCompare_EQUAL},
        {v1, v2, 0, PF_ArbCompare_NOT_EQUAL},
    };
    for (const Case& c : cases) {
        int32_t result = -1;
        auto x = extra(PF_Arbitrary_COMPARE_FUNC, c.s, 20);
        x.u.compare_func_params = {c.l, c.r, &result};
        host.run(ae::kCmdArbitraryCallback, &x);
        EXPECT_EQ(result, c.want);
    }
    auto x = extra(PF_Arbitrary_PRINT_SIZE_FUNC, 3328, 20);
    EXPECT_EQ(host.run(ae::kCmdArbitraryCallback, &x), 0);
}

}  // namespace
}  // namespace fakeae
