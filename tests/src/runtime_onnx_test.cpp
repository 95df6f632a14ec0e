// ONNX sessions over the real runtime library, on tiny models with known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "src/onnx_session.h"

using hostweave::OnnxSession;

namespace {

// Without KX2_FIXTURE_DIR the path is relative to the current directory.
std::string model(const char* name) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    return std::string(dir ? dir : ".") + "/runtime_onnx/" + name;
}

// The answer is fixed at build time: the macro is a path, empty when no runtime was configured.
bool have_runtime() { return std::string(KX2_TEST_ORT_BESIDE).size() > 0; }

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test go on. The do/while makes it one statement that is safe
// after an if.
#define REQUIRE_RUNTIME()                                                  \
    do {                                                                   \
        if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured"; \
    } while (0)

// A file that cannot be opened gives an empty vector, not an error, so a caller that needs the
// bytes has to check.
std::vector<char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Outputs carry no name of their own; position i in outs belongs to output_names[i]. The result
// points into outs and is valid only as long as that vector is unchanged. Both sizes bound the
// loop because a failed run leaves outs empty.
const OnnxSession::OnnxOutput* find_output(const OnnxSession& s,
                                           const std::vector<OnnxSession::OnnxOutput>& outs,
                                           const std::string& name) {
    for (size_t i = 0; i < s.output_names.size() && i < outs.size(); ++i)
        if (s.output_names[i] == name) return &outs[i];
    return nullptr;
}

}  // namespace

TEST(OnnxSession, LoadsTheRuntimeBesideThePluginAndRuns) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("add_float.onnx"), false)) << s.last_error;
    EXPECT_TRUE(s.last_error.empty());
    EXPECT_EQ(s.api_version, 21u);
    EXPECT_NE(s.library.path.find("libonnxruntime.so"), std::string::npos);
    EXPECT_FALSE(s.gpu_active);
    EXPECT_EQ(s.input_type, 1);
    // The tile size comes from the model's 1 x 3 x 4 x 4 input.
    EXPECT_EQ(s.tile_w, 4);
    EXPECT_EQ(s.tile_h, 4);
    ASSERT_EQ(s.input_names, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(s.output_names, (std::vector<std::string>{"C"}));

    std::vector<float> a(48);
    // Steps of 0.5 from -3 to 20.5 are exact in binary, so the results can be compared without a
    // tolerance.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) * 0.5f - 3.0f;
    const std::vector<float> copy = a;
    std::vector<OnnxSession::OnnxOutput> outs;
    // One array is passed although the model has two inputs. C is the sum of A and B, so it equals
    // A only if the other input was filled with zeros.
    ASSERT_TRUE(s.run_multi(a.data(), {1, 3, 4, 4}, outs)) << s.last_error;
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].shape, (std::vector<int64_t>{1, 3, 4, 4}));
    EXPECT_EQ(outs[0].type, 1);
    EXPECT_EQ(outs[0].data, a);  // B got zeros
    EXPECT_EQ(a, copy);          // the caller's input is never modified
}

TEST(OnnxSession, GpuRequestWithoutCoreMLTakesTheCpuPathSilently) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("add_float.onnx"), true)) << s.last_error;
    EXPECT_FALSE(s.gpu_active);
    // use_gpu records what the caller asked for and gpu_active what was obtained. They differ
    // here, and the fallback is not reported as an error.
    EXPECT_TRUE(s.use_gpu);
    EXPECT_TRUE(s.last_error.empty());
}

TEST(OnnxSession, SameLoadReturnsAtOnceOtherFlagReloads) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("add_float.onnx"), false));
    OrtSession* first = s.session;
    // A marker that a real load would clear. It survives the repeated load below, so that call
    // returned before touching any state.
    s.last_error = "kept";
    ASSERT_TRUE(s.load(model("add_float.onnx"), false));
    EXPECT_EQ(s.session, first);
    EXPECT_EQ(s.last_error, "kept");
    // The session pointer is not compared this time: a new session may be given the address of the
    // one just released, so equality would prove nothing.
    ASSERT_TRUE(s.load(model("add_float.onnx"), true));
    EXPECT_TRUE(s.use_gpu);
    EXPECT_TRUE(s.last_error.empty());
}

TEST(OnnxSession, TileSizeFromTheFirstInput) {
    REQUIRE_RUNTIME();
    struct Case {
        const char* file;
        int w, h;
    };
    // The expected tile is square even where the file name has two different sizes. The rank-3
    // model gives no tile size, and 512 is what a new session starts with.
    const Case cases[] = {{"tile_384x288.onnx", 288, 288},
                          {"tile_dynh_288.onnx", 288, 288},
                          {"rank3.onnx", 512, 512}};
    for (const Case& c : cases) {
        OnnxSession s;
        ASSERT_TRUE(s.load(model(c.file), false)) << c.file << ": " << s.last_error;
        EXPECT_EQ(s.tile_w, c.w) << c.file;
        EXPECT_EQ(s.tile_h, c.h) << c.file;
    }
    // A rank-3 first input leaves the previous model's values.
    OnnxSession s;
    ASSERT_TRUE(s.load(model("tile_384x288.onnx"), false));
    ASSERT_TRUE(s.load(model("rank3.onnx"), false));
    EXPECT_EQ(s.tile_w, 288);
    EXPECT_EQ(s.tile_h, 288);
}

TEST(OnnxSession, DataGoesToTheInputOfTheSameRankOthersGetZeros) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("two_rank.onnx"), false)) << s.last_error;
    // The shape {1, 4} has rank 2, so the values must go to the vector input and not to the image
    // input.
    const float v[4] = {1, 2, 3, 4};
    std::vector<OnnxSession::OnnxOutput> outs;
    ASSERT_TRUE(s.run_multi(v, {1, 4}, outs)) << s.last_error;
    const auto* sum = find_output(s, outs, "image_sum");
    const auto* x2 = find_output(s, outs, "vec_x2");
    ASSERT_TRUE(sum && x2);
    ASSERT_EQ(sum->data.size(), 1u);
    // The image input was filled with zeros, so its sum is zero; the doubled vector shows that the
    // data arrived at the other input.
    EXPECT_EQ(sum->data[0], 0.0f);
    EXPECT_EQ(x2->data, (std::vector<float>{2, 4, 6, 8}));

    // Rank 3 matches no input: the data goes to input 0 and the runtime refuses.
    const float w[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(s.run_multi(w, {1, 2, 3}, outs));
    // Only the beginning is compared, because the rest is the runtime's own wording.
    EXPECT_EQ(s.last_error.rfind("Run failed: ", 0), 0u) << s.last_error;
    EXPECT_TRUE(outs.empty());
}

TEST(OnnxSession, InvalidShapesAreRefusedBeforeAnyRun) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("two_rank.onnx"), false));
    const float v[4] = {1, 2, 3, 4};
    // A zero or negative dimension is refused at any position. In the last shape each dimension is
    // positive, but 2^40 * 2^40 = 2^80 does not fit in 64 bits, so the product has to be checked
    // for overflow too.
    const std::vector<std::vector<int64_t>> bad = {
        {1, 0}, {1, -1}, {0}, {1, int64_t(1) << 40, int64_t(1) << 40}};
    for (const auto& shape : bad) {
        // Starting with three entries shows that the refusal empties the list rather than leaving
        // it as it was.
        std::vector<OnnxSession::OnnxOutput> outs(3);
        EXPECT_FALSE(s.run_multi(v, shape, outs));
        EXPECT_EQ(s.last_error, "invalid input shape");
        EXPECT_TRUE(outs.empty());
    }
}

TEST(OnnxSession, HalfModelGetsTruncatedHalfAndWidensExactly) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("half_io.onnx"), false)) << s.last_error;
    EXPECT_EQ(s.input_type, 10);
    // Just under 1 + 2^-10, the next half after 1.0, so truncation brings it back to 1.0.
    const float below_step = 1.0f + std::ldexp(1.0f, -10) - std::ldexp(1.0f, -20);
    const std::vector<float> in = {1.0f, 65504.0f, 65536.0f, 1e-8f, below_step, -2.5f,
                                   std::ldexp(1.0f, -24)};
    std::vector<OnnxSession::OnnxOutput> outs;
    ASSERT_TRUE(s.run_multi(in.data(), {1, static_cast<int64_t>(in.size())}, outs)) << s.last_error;
    const auto* yh = find_output(s, outs, "y_half");
    const auto* yf = find_output(s, outs, "y_float");
    ASSERT_TRUE(yh && yf);
    EXPECT_EQ(yh->type, 10);
    EXPECT_EQ(yf->type, 1);
    // 65536 is past the largest half and becomes infinity, 1e-8 is below the smallest one and
    // becomes zero, and 2^-24 is that smallest one and survives.
    const std::vector<float> want = {1.0f, 65504.0f, std::numeric_limits<float>::infinity(), 0.0f,
                                     1.0f, -2.5f, std::ldexp(1.0f, -24)};
    EXPECT_EQ(yh->data, want);
    // The second output is already float when it leaves the model, so equal values in both show
    // that widening the half output adds no error.
    EXPECT_EQ(yf->data, want);
}

TEST(OnnxSession, EveryInputIsFedByItsOwnElementTypeAndOutputsConvert) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("mixed_types.onnx"), false)) << s.last_error;
    // input_type describes the first input only; the other inputs of this model have element types
    // of their own.
    EXPECT_EQ(s.input_type, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each value tests one rule for an unsigned byte: 1.4 and 255.6 lose their fraction and become
    // 1 and 255, while the negative number and the NaN become 0.
    const float in[4] = {1.4f, 255.6f, -3.0f, nan};
    std::vector<OnnxSession::OnnxOutput> outs;
    ASSERT_TRUE(s.run_multi(in, {1, 4}, outs)) << s.last_error;
    ASSERT_EQ(outs.size(), s.output_names.size());
    struct Want {
        const char* name;
        int type;
        std::vector<float> data;
    };
    // The byte 255 reads as -1 in the signed 8-bit output and as 1 in the bool output. Strings
    // have no numeric value, so that output gets zeros of the right count and the run still
    // succeeds. The outputs i64_x2 and f_out are zero because their inputs were not given the
    // data.
    const Want wants[] = {
        {"u8_out", 2, {1, 255, 0, 0}},
        {"i64_x2", 7, {0, 0, 0, 0}},
        {"i64_const", 7, {3, -2}},
        {"i8_out", 3, {1, -1, 0, 0}},
        {"i32_out", 6, {1, 255, 0, 0}},
        {"bool_out", 9, {1, 1, 0, 0}},
        {"double_out", 11, {1, 255, 0, 0}},
        {"str_const", 8, {0, 0}},
        {"f_out", 1, std::vector<float>(8, 0.0f)},
    };
    for (const Want& w : wants) {
        const auto* o = find_output(s, outs, w.name);
        ASSERT_TRUE(o) << w.name;
        EXPECT_EQ(o->type, w.type) << w.name;
        EXPECT_EQ(o->data, w.data) << w.name;
    }
}

TEST(OnnxSession, RunNamedBindsByNameAndChecksEveryInput) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("named_io.onnx"), false)) << s.last_error;
    const float q[3] = {1, 2, 3}, k[3] = {4, 5, 6}, junk[3] = {9, 9, 9};
    // The order differs from the model's, one name is unknown to it and "query" appears twice. The
    // unknown entry is ignored and the first of the duplicates wins: 1 * 4 = 4 in the product,
    // where the junk values would give 36.
    std::vector<OnnxSession::OnnxInput> in = {{"unused", {1, 3}, junk},
                                              {"key", {1, 3}, k},
                                              {"query", {1, 3}, q},
                                              {"query", {1, 3}, junk}};
    std::vector<OnnxSession::OnnxOutput> outs;
    ASSERT_TRUE(s.run_named(in, outs)) << s.last_error;
    ASSERT_EQ(s.output_names, (std::vector<std::string>{"prod", "diff", "query_half"}));
    EXPECT_EQ(outs[0].data, (std::vector<float>{4, 10, 18}));
    EXPECT_EQ(outs[1].data, (std::vector<float>{-3, -3, -3}));
    EXPECT_EQ(outs[2].data, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(outs[2].shape, (std::vector<int64_t>{1, 3}));
    // The type stays 0 here, while run_multi fills in the element type.
    EXPECT_EQ(outs[0].type, 0);

    struct Case {
        std::vector<OnnxSession::OnnxInput> inputs;
        std::string error;
    };
    // The three refusals are a missing input, a null data pointer and a dimension of zero. The
    // message names the input at fault, and the last two share one wording.
    const std::vector<Case> cases = {
        {{{"query", {1, 3}, q}}, "run_named: no tensor supplied for graph input 'key'"},
        {{{"query", {1, 3}, q}, {"key", {1, 3}, nullptr}}, "run_named: empty tensor for 'key'"},
        {{{"query", {1, 0}, q}, {"key", {1, 3}, k}}, "run_named: empty tensor for 'query'"},
    };
    for (const Case& c : cases) {
        // Two entries are put in before each call, so the check for emptiness below is not met by
        // chance.
        outs.assign(2, OnnxSession::OnnxOutput());
        EXPECT_FALSE(s.run_named(c.inputs, outs));
        EXPECT_EQ(s.last_error, c.error);
        EXPECT_TRUE(outs.empty());
    }
}

// Outputs of fixed shape are written by the network into the buffers the
// run hands back; a model that declares a fixed shape its output does not
// keep refuses such a buffer, and its runs still give every output right,
// the first one and every later one, whatever the input's length.
TEST(OnnxSession, OutputsOfADeclaredShapeTheNetworkDoesNotKeep) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("declared_shape_wrong.onnx"), false)) << s.last_error;
    ASSERT_EQ(s.output_names, (std::vector<std::string>{"y", "z"}));
    // The lengths 3, 2 and 5 go through one session, so a later output is once shorter and once
    // longer than the one before, and nothing sized for an earlier run may be used as it stands.
    for (const std::vector<float>& x : {std::vector<float>{1, -2, 3}, std::vector<float>{0.5f, 4},
                                        std::vector<float>{7, 8, 9, 10, -11}}) {
        const int64_t n = static_cast<int64_t>(x.size());
        std::vector<OnnxSession::OnnxOutput> outs;
        ASSERT_TRUE(s.run_multi(x.data(), {1, n}, outs)) << s.error_text();
        ASSERT_EQ(outs.size(), 2u);
        std::vector<float> y, z;
        for (float v : x) {
            // The model gives y = 2x and z = x + 2; for {1, -2, 3} that is {2, -4, 6} and {3, 0,
            // 5}.
            y.push_back(2 * v);
            z.push_back(v + 2);
        }
        EXPECT_EQ(outs[0].data, y) << n;
        EXPECT_EQ(outs[0].shape, (std::vector<int64_t>{1, n}));
        EXPECT_EQ(outs[1].data, z) << n;
        EXPECT_EQ(outs[0].type, 1);
    }
}

// A failed run leaves no outputs behind, also where buffers were made for
// them before the run.
TEST(OnnxSession, AFailedRunLeavesNoOutputs) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("bench_relu.onnx"), false)) << s.last_error;
    // The model takes 64 x 64, so this 32 x 32 input makes the run itself fail after the shape has
    // passed the session's own check.
    std::vector<float> x(3 * 32 * 32, 1.0f);
    std::vector<OnnxSession::OnnxOutput> outs(3);
    EXPECT_FALSE(s.run_multi(x.data(), {1, 3, 32, 32}, outs));
    EXPECT_TRUE(outs.empty());
    EXPECT_NE(s.error_text().find("Run failed"), std::string::npos) << s.error_text();
    // The same session must work again after the failure. The model halves positive values and
    // turns negative ones into zero, so the single 4 becomes 2 and each -1 becomes 0.
    x.assign(3 * 64 * 64, -1.0f);
    x[5] = 4.0f;
    ASSERT_TRUE(s.run_multi(x.data(), {1, 3, 64, 64}, outs)) << s.error_text();
    ASSERT_EQ(outs.size(), 1u);
    std::vector<float> want(x.size(), 0.0f);
    want[5] = 2.0f;
    EXPECT_EQ(outs[0].data, want);
}

// Buffers handed back while keeping is on serve later runs' outputs (the
// smallest with room first), whatever they held; nothing is kept while it
// is off or past its byte limit, and turning it off frees what is kept.
TEST(OnnxSession, BuffersHandedBackServeLaterRunsWithinTheirLimit) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("bench_relu.onnx"), false)) << s.last_error;
    const size_t n = 3 * 64 * 64;
    // Keeping is off until keep_buffers sets a limit, so this buffer is freed at once.
    s.give_back_buffer(std::vector<float>(n));
    EXPECT_EQ(s.kept_buffer_bytes(), 0u);

    // The limit is exactly one buffer of n floats plus one of 2n, so the third buffer offered
    // below no longer fits.
    s.keep_buffers(3 * n * sizeof(float));
    // A NaN left over in the output would make the comparison with want fail, so old content
    // cannot pass unnoticed.
    std::vector<float> stale(n, std::numeric_limits<float>::quiet_NaN());
    // Moving a vector hands over its memory without copying, so the address identifies the buffer
    // when it comes back.
    const float* stale_mem = stale.data();
    s.give_back_buffer(std::move(stale));
    std::vector<float> bigger(2 * n, 7.0f);
    const float* bigger_mem = bigger.data();
    s.give_back_buffer(std::move(bigger));
    s.give_back_buffer(std::vector<float>(n));  // past the limit: freed
    EXPECT_EQ(s.kept_buffer_bytes(), 3 * n * sizeof(float));

    std::vector<float> x(n, -1.0f);
    x[5] = 4.0f;
    std::vector<float> want(n, 0.0f);
    want[5] = 2.0f;
    std::vector<OnnxSession::OnnxOutput> outs;
    ASSERT_TRUE(s.run_multi(x.data(), {1, 3, 64, 64}, outs)) << s.error_text();
    ASSERT_EQ(outs.size(), 1u);
    // Both kept buffers have room for n floats; the smaller one is chosen and the one of 2n stays
    // for larger requests.
    EXPECT_EQ(outs[0].data.data(), stale_mem);
    EXPECT_EQ(outs[0].data, want);
    // The output buffer now belongs to the caller, which takes n of the 3n floats off the count.
    EXPECT_EQ(s.kept_buffer_bytes(), 2 * n * sizeof(float));

    // One float more than n rules out a buffer of that size. The vector comes back empty but with
    // its old capacity, so the caller has to resize it before writing.
    std::vector<float> taken = s.take_buffer(n + 1);
    EXPECT_EQ(taken.data(), bigger_mem);
    EXPECT_TRUE(taken.empty());
    // With nothing on the shelf the result is a plain empty vector without memory, not a failure.
    EXPECT_EQ(s.take_buffer(1).capacity(), 0u);
    // Far more room than asked for (16 MiB for 4 KiB) is left on the shelf.
    s.keep_buffers(8 * n * sizeof(float) + (size_t(16) << 20));
    // 4 Mi floats of four bytes are 16 MiB, which the raised limit has room for.
    s.give_back_buffer(std::vector<float>(size_t(4) << 20));
    EXPECT_EQ(s.take_buffer(1024).capacity(), 0u);
    // The refusal above left the buffer in place, and a request of its own size gets it.
    EXPECT_EQ(s.take_buffer(size_t(4) << 20).capacity(), size_t(4) << 20);
    s.keep_buffers(3 * n * sizeof(float));
    s.give_back_buffer(std::move(taken));
    s.give_back_buffer(std::move(outs[0].data));
    // taken has no elements but room for 2n, and it counts as 2n: the limit goes by capacity, not
    // by size.
    EXPECT_EQ(s.kept_buffer_bytes(), 3 * n * sizeof(float));
    s.keep_buffers(0);
    EXPECT_EQ(s.kept_buffer_bytes(), 0u);
    s.give_back_buffer(std::vector<float>(n));
    // Making buffers ahead follows the same switch and does nothing while keeping is off.
    s.make_buffers(2);
    EXPECT_EQ(s.kept_buffer_bytes(), 0u);

    // Made ahead: the input's and the output's buffers for two runs, as far
    // as the limit allows, each as large as a run asks for.
    s.keep_buffers(3 * n * sizeof(float));
    s.make_buffers(2);
    // Two runs would want four buffers of n floats, two for inputs and two for outputs; the limit
    // stops at three.
    EXPECT_EQ(s.kept_buffer_bytes(), 3 * n * sizeof(float));
    ASSERT_TRUE(s.run_multi(x.data(), {1, 3, 64, 64}, outs)) << s.error_text();
    EXPECT_EQ(outs[0].data, want);
    // Only the output's buffer leaves with the caller, so after the run two of the three are on
    // the shelf.
    EXPECT_EQ(s.kept_buffer_bytes(), 2 * n * sizeof(float));
    s.keep_buffers(0);
}

TEST(OnnxSession, UnloadedAndInputlessModels) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    std::vector<OnnxSession::OnnxOutput> outs(2);
    const float v = 1.0f;
    // Without a session the two run calls differ: run_multi returns false and leaves both
    // last_error and outs alone, while run_named reports "no session".
    s.last_error = "before";
    EXPECT_FALSE(s.run_multi(&v, {1}, outs));
    EXPECT_EQ(s.last_error, "before");
    EXPECT_EQ(outs.size(), 2u);
    EXPECT_FALSE(s.run_named({}, outs));
    EXPECT_EQ(s.last_error, "no session");

    // Loading a model without inputs succeeds; it is the run calls that refuse it, each with its
    // own text.
    ASSERT_TRUE(s.load(model("const_only.onnx"), false)) << s.last_error;
    EXPECT_FALSE(s.run_multi(&v, {1}, outs));
    EXPECT_EQ(s.last_error, "model has no inputs");
    EXPECT_FALSE(s.run_named({}, outs));
    EXPECT_EQ(s.last_error, "model has no inputs/outputs");
}

TEST(OnnxSession, CorruptAndMissingModelsFailWithTheRuntimeText) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("add_float.onnx"), false));
    // The session already holds a good model here, which shows what a failed load does to the one
    // before it.
    EXPECT_FALSE(s.load(model("broken.onnx"), false));
    EXPECT_EQ(s.last_error.rfind("CreateSession failed: ", 0), 0u) << s.last_error;
    EXPECT_FALSE(s.loaded());  // the old model is gone too
    // A missing file is not checked for separately: it fails in session creation with the same
    // prefix as a corrupt one.
    EXPECT_FALSE(s.load(model("no_such_model.onnx"), false));
    EXPECT_EQ(s.last_error.rfind("CreateSession failed: ", 0), 0u) << s.last_error;

    const std::vector<char> junk = read_all(model("broken.onnx"));
    // The same bytes from memory fail under the name of the other creation call.
    EXPECT_FALSE(s.load_from_buffer(junk.data(), junk.size(), false));
    EXPECT_EQ(s.last_error.rfind("CreateSessionFromArray failed: ", 0), 0u) << s.last_error;
}

TEST(OnnxSession, LoadFromBufferAndEmptyBuffer) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    std::vector<char> bytes = read_all(model("named_io.onnx"));
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(s.load_from_buffer(bytes.data(), bytes.size(), false)) << s.last_error;
    // There is no file, so a fixed placeholder stands in for the path.
    EXPECT_EQ(s.model_path, "<buffer>");
    std::fill(bytes.begin(), bytes.end(), 0);  // the runtime keeps its own copy
    // An empty buffer is turned down before the current model is released, unlike a corrupt one,
    // so the session stays loaded.
    EXPECT_FALSE(s.load_from_buffer(nullptr, 0, false));
    EXPECT_EQ(s.last_error, "empty model buffer");
    EXPECT_TRUE(s.loaded());
    const float q[2] = {2, 3}, k[2] = {5, 7};
    std::vector<OnnxSession::OnnxOutput> outs;
    ASSERT_TRUE(s.run_named({{"query", {1, 2}, q}, {"key", {1, 2}, k}}, outs)) << s.last_error;
    // 2 * 5 = 10 and 3 * 7 = 21: the model still runs after its source bytes were overwritten and
    // an empty buffer was refused.
    EXPECT_EQ(outs[0].data, (std::vector<float>{10, 21}));
}

TEST(OnnxSession, MissingRuntimeLibraryThenRetry) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    EXPECT_FALSE(s.load(model("add_float.onnx"), false, "/nonexistent/libonnxruntime.so"));
    EXPECT_EQ(s.last_error.rfind("Failed to load ONNX Runtime: ", 0), 0u) << s.last_error;
    // A library that could not be opened leaves nothing half bound, which is what makes the later
    // retry possible.
    EXPECT_EQ(s.api, nullptr);
    EXPECT_EQ(s.library.handle, nullptr);

    // The override must be just as strict as an explicit path: a wrong one fails and does not fall
    // back to the runtime beside the plug-in.
    hostweave::ml::set_runtime_library_override("/nonexistent/dir/libonnxruntime.so");
    EXPECT_FALSE(s.load(model("add_float.onnx"), false));
    EXPECT_EQ(s.last_error.rfind("Failed to load ONNX Runtime: ", 0), 0u) << s.last_error;
    // Cleared before the retry, and because the setting outlives this session and this test.
    hostweave::ml::set_runtime_library_override("");

    // The same object now loads with the default search, so earlier failures are not remembered.
    ASSERT_TRUE(s.load(model("add_float.onnx"), false)) << s.last_error;
}

TEST(OnnxSession, ShutdownThenLoadBindsAgain) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("add_float.onnx"), false));
    s.shutdown();
    EXPECT_EQ(s.api, nullptr);
    EXPECT_EQ(s.env, nullptr);
    EXPECT_FALSE(s.loaded());
    EXPECT_TRUE(s.model_path.empty());
    // The path and flag are the same as before the shutdown, yet this must bind the library and
    // build a session again instead of counting as already loaded.
    ASSERT_TRUE(s.load(model("add_float.onnx"), false)) << s.last_error;
    EXPECT_NE(s.env, nullptr);
}

TEST(OnnxSession, RunsOfOneSessionFromTwoThreadsGetTheirOwnOutputs) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("two_rank.onnx"), false));
    // Each thread writes only its own element, and the main thread reads them after both joins, so
    // no lock is needed.
    bool ok[2] = {false, false};
    std::thread t[2];
    for (int k = 0; k < 2; ++k) {
        t[k] = std::thread([&, k] {
            bool all = true;
            for (int i = 0; i < 50; ++i) {
                // The thread and run numbers are part of the input, so a result that belongs to
                // the other thread is recognised by its first value.
                const float v[4] = {float(k), float(i), 1, 2};
                std::vector<OnnxSession::OnnxOutput> outs;
                // Output 1 is the doubled vector; for thread 1 in run 3 it has to be {2, 6, 2, 4}.
                all = all && s.run_multi(v, {1, 4}, outs) && outs.size() == 2 &&
                      outs[1].data == std::vector<float>{2.0f * k, 2.0f * i, 2, 4};
            }
            ok[k] = all;
        });
    }
    t[0].join();
    t[1].join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

// Runs of one CPU session from several threads at once, each thread with its
// own inputs, give exactly what the same runs give one after another; reloads
// in between wait for the runs in flight and the runs after them see the new
// session.
TEST(OnnxSession, ConcurrentRunsMatchSerialRunsAndReloadsWaitForThem) {
    REQUIRE_RUNTIME();
    OnnxSession s;
    ASSERT_TRUE(s.load(model("bench_relu.onnx"), false)) << s.last_error;
    constexpr int kThreads = 4, kRuns = 24;
    constexpr size_t kCount = 3 * 64 * 64;
    const std::vector<int64_t> shape = {1, 3, 64, 64};
    // Gives whole numbers from -50 to 50, so halving them is exact. For the same run number the
    // four threads get different data: at i = 0 and r = 0, thread 0 starts with -50 and thread 1
    // with 131 % 101 - 50 = -20.
    auto input = [&](int t, int r) {
        std::vector<float> v(kCount);
        for (size_t i = 0; i < kCount; ++i) v[i] = static_cast<float>((i * 7 + t * 131 + r * 17) % 101) - 50.0f;
        return v;
    };
    std::vector<std::vector<float>> serial(kThreads * kRuns);
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRuns; ++r) {
            const std::vector<float> in = input(t, r);
            std::vector<OnnxSession::OnnxOutput> outs;
            ASSERT_TRUE(s.run_multi(in.data(), shape, outs)) << s.error_text();
            ASSERT_EQ(outs.size(), 1u);
            // The serial results are checked against the model's formula first, so the threads are
            // later compared with values known to be right: 30 gives 15 and -20 gives 0.
            for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(outs[0].data[i], std::max(in[i], 0.0f) * 0.5f);
            serial[t * kRuns + r] = outs[0].data;
        }
    // The -1 marks a thread that has not reported, which the final check for 0 would catch. Each
    // thread writes one element of its own.
    std::vector<int> mismatches(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Failures are counted locally and judged after the join. A reload in between must not
            // cause any: the flag changes, but the results have to stay the same.
            int bad = 0;
            for (int r = 0; r < kRuns; ++r) {
                const std::vector<float> in = input(t, r);
                std::vector<OnnxSession::OnnxOutput> outs;
                if (!s.run_multi(in.data(), shape, outs) || outs.size() != 1 || outs[0].data != serial[t * kRuns + r])
                    ++bad;
            }
            mismatches[t] = bad;
        });
    // Two reloads (the flag differs, so each releases and creates the session)
    // while the threads run.
    EXPECT_TRUE(s.load(model("bench_relu.onnx"), true)) << s.error_text();
    // These checks have to be EXPECT: an ASSERT would leave the test with threads still joinable,
    // and destroying those ends the process.
    EXPECT_TRUE(s.load(model("bench_relu.onnx"), false)) << s.error_text();
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_TRUE(s.loaded());
}
