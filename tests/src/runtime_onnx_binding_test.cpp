// Binding failures of the runtime library, on stand-in libraries.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "src/onnx_session.h"

using hostweave::OnnxSession;

namespace {

struct FakeMode {
    explicit FakeMode(const char* mode) { ::setenv("KX2_FAKE_ORT_MODE", mode, 1); }
    ~FakeMode() { ::unsetenv("KX2_FAKE_ORT_MODE"); }
};

}  // namespace

TEST(OnnxBinding, LibraryWithoutTheEntryPoint) {
    OnnxSession s;
    EXPECT_FALSE(s.load("model.onnx", false, KX2_TEST_FAKE_ORT_NOSYM));
    EXPECT_EQ(s.last_error, "OrtGetApiBase not found in ONNX Runtime DLL");
    // The file itself opens, but a library without the entry point is not kept: handle and path
    // are both reset.
    EXPECT_EQ(s.library.handle, nullptr);
    EXPECT_TRUE(s.library.path.empty());
}

TEST(OnnxBinding, FailuresOfTheBindingSteps) {
    struct Case {
        const char* mode;
        bool from_buffer;
        const char* error;
        // Tells how far binding got. Failures up to CreateEnv must drop the library and the api
        // pointer; later ones concern the options or the session and leave both in place.
        bool stays_bound;
    };
    // An empty mode makes binding succeed and session creation fail, once through a path and once
    // through a buffer. The error text names the call that failed, so the two ways of loading stay
    // distinguishable.
    const Case cases[] = {
        {"null_base", false, "OrtGetApiBase returned null", false},
        {"none", false, "No compatible ORT API version found (tried down to v14)", false},
        {"env_fail", false, "CreateEnv failed: fake env refused", false},
        {"opts_fail", false, "CreateSessionOptions failed: fake options refused", true},
        {"no_array", true, "CreateSessionFromArray unavailable", true},
        {"", false, "CreateSession failed: fake cannot build sessions", true},
        {"", true, "CreateSessionFromArray failed: fake cannot build sessions", true},
    };
    // The content does not matter, because each case expects a failure.
    const char bytes[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        // Mode and session are new in each round, so nothing bound by the previous case can carry
        // over.
        FakeMode mode(c.mode);
        OnnxSession s;
        const bool ok = c.from_buffer ? s.load_from_buffer(bytes, sizeof bytes, false, KX2_TEST_FAKE_ORT)
                                      : s.load("model.onnx", false, KX2_TEST_FAKE_ORT);
        EXPECT_FALSE(ok) << c.mode;
        EXPECT_EQ(s.last_error, c.error) << c.mode;
        EXPECT_FALSE(s.loaded());
        EXPECT_EQ(s.api != nullptr, c.stays_bound) << c.mode;
        EXPECT_EQ(s.library.handle != nullptr, c.stays_bound) << c.mode;
    }
}

// 14 is the lowest version the search accepts, as the error text in the table above says, so this
// is the last try that can still succeed.
TEST(OnnxBinding, ALibraryGrantingOnlyVersion14Binds) {
    FakeMode mode("only14");
    OnnxSession s;
    EXPECT_TRUE(s.init_runtime(KX2_TEST_FAKE_ORT)) << s.last_error;
    EXPECT_EQ(s.api_version, 14u);
    EXPECT_NE(s.env, nullptr);
    s.shutdown();
    // Shutdown also forgets the version found, not just the library.
    EXPECT_EQ(s.api_version, 0u);
}

// A CPU session's options as the stand-in runtime saw them when the session
// was created: four intra-op threads that sleep rather than spin between
// their shares of a run.
TEST(OnnxBinding, CpuSessionsTakeFourIntraOpThreadsWithoutSpinning) {
    FakeMode mode("sess_ok");
    OnnxSession s;
    ASSERT_TRUE(s.load("model.onnx", false, KX2_TEST_FAKE_ORT)) << s.last_error;
    // RTLD_NOLOAD returns a handle only if the library is already in the process. The query below
    // therefore reaches the copy that the session used, with its recorded options, and not a fresh
    // one.
    void* lib = ::dlopen(KX2_TEST_FAKE_ORT, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    using OptionsText = const char* (*)();
    const auto options = reinterpret_cast<OptionsText>(::dlsym(lib, "kx2_fake_ort_session_options"));
    ASSERT_NE(options, nullptr);
    // The text belongs to the library, so it is copied before the handle is closed.
    const std::string seen = options();
    // The closing semicolon is part of the search, so a count such as 48 does not match.
    EXPECT_NE(seen.find("threads=4;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("session.intra_op.allow_spinning=0;"), std::string::npos) << seen;
    ::dlclose(lib);
    s.shutdown();
}

TEST(OnnxBinding, RuntimeOverrideIsUsedWhenNoPathIsGiven) {
    // The override applies to the whole process. The last line of the test clears it; otherwise
    // later loads without a path would get this library.
    hostweave::ml::set_runtime_library_override(KX2_TEST_FAKE_ORT_NOSYM);
    OnnxSession s;
    EXPECT_FALSE(s.load("model.onnx", false));
    // This message is the proof of which library was opened: it is the one that the library
    // without the entry point produces.
    EXPECT_EQ(s.last_error, "OrtGetApiBase not found in ONNX Runtime DLL");
    hostweave::ml::set_runtime_library_override("");
}

TEST(OnnxBinding, PluginDirectoryIsTheFolderOfOurImage) {
    const std::string dir = hostweave::ml::get_plugin_directory();
    ASSERT_FALSE(dir.empty());
    const char* bin = std::getenv("KX2_BINARY_DIR");
    if (bin) {
        // rfind with position 0 can match only at the start, so this reads as "dir begins with
        // bin". Without the variable only the check for an empty string remains.
        EXPECT_EQ(dir.rfind(bin, 0), 0u) << dir;
    }
}

TEST(OnnxBinding, RunFailuresOnAStandInSession) {
    const float v[4] = {1, 2, 3, 4};
    const std::vector<OnnxSession::OnnxInput> named = {{"in0", {1, 4}, v}};
    struct Case {
        // Each mode lets the load succeed and breaks a later step, so the failures come from the
        // run calls alone.
        const char* mode;
        const char* multi_error;  // nullptr: false with last_error unchanged
        const char* named_error;
    };
    // The two calls word the missing outputs differently but share the texts for tensor and run
    // failures. When the run succeeds without a value, both return false and set no message.
    const Case cases[] = {
        {"sess_no_outputs", "model has no outputs", "model has no inputs/outputs"},
        {"sess_tensor_fail", "CreateTensor failed for 'in0': fake tensor refused",
         "CreateTensor failed for 'in0': fake tensor refused"},
        {"sess_run_fail", "Run failed: fake run refused", "Run failed: fake run refused"},
        {"sess_no_value", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        FakeMode mode(c.mode);
        OnnxSession s;
        ASSERT_TRUE(s.load("model.onnx", false, KX2_TEST_FAKE_ORT)) << c.mode << ": " << s.last_error;
        // The name matters below: the named call binds by it and the tensor error quotes it.
        EXPECT_EQ(s.input_names, std::vector<std::string>{"in0"});
        std::vector<OnnxSession::OnnxOutput> outs;
        // A marker text, since an untouched last_error could not be told from a cleared one
        // otherwise. It is set again before the second call, which the first may have changed.
        s.last_error = "before";
        EXPECT_FALSE(s.run_multi(v, {1, 4}, outs)) << c.mode;
        EXPECT_EQ(s.last_error, c.multi_error ? c.multi_error : "before") << c.mode;
        s.last_error = "before";
        EXPECT_FALSE(s.run_named(named, outs)) << c.mode;
        EXPECT_EQ(s.last_error, c.named_error ? c.named_error : "before") << c.mode;
    }
}
