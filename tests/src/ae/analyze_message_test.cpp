// The real effect under the fake After Effects host, with no head model to
// be found: a run's closing message goes into the command's return message,
// and only a failure or refusal raises it for the host to show in an alert.
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/vez_globals.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;

class AnalyzeMessageTest : public AdapterTest {
protected:
    void SetUp() override {
        // This binary never sees a head model: none beside it, none named.
        unsetenv("KX2_ONNX_MODELS");
        AdapterTest::SetUp();
        g_hostweave_plugin_factory = saved_factory;  // the effect this library was built with
        start();
    }
};

TEST_F(AnalyzeMessageTest, AnalyzeWithoutAHeadModelTellsTheHostWhy) {
    ASSERT_FALSE(kx2::g_vez_model_ready.load());
    ASSERT_GT(index_of("analyze"), 0);
    host.out.return_msg[0] = '\0';
    host.out.out_flags = 0;
    PF_UserChangedParamExtra extra{index_of("analyze")};
    ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    EXPECT_STREQ(host.out.return_msg, "VEZ model not found (vez_head.npz)");
    EXPECT_TRUE(host.out.out_flags & ae::kOutFlagDisplayErrorMessage);
    EXPECT_FALSE(ae::g_analysis_running);
    EXPECT_EQ(host.live_streams, 0);
}

// One button run per case: the closing text, and whether the host alerts.
TEST_F(AnalyzeMessageTest, OnlyFailuresRaiseTheAlert) {
    struct Case {
        const char* button;
        const char* message;
        bool alert;
    } cases[] = {
        {"wipe_range", "Track Cleanup: done. Re-run Analyze Zerirora to rebuild the fold.", false},
        {"analyze", "VEZ model not found (vez_head.npz)", true},
        {"at_analyze", "Zerirora: VEZ model not loaded", true},
        {"wipe_range", "Track Cleanup: done. Re-run Analyze Zerirora to rebuild the fold.", false},
    };
    for (const Case& c : cases) {
        ASSERT_GT(index_of(c.button), 0) << c.button;
        host.out.return_msg[0] = '\0';
        host.out.out_flags = 0;
        PF_UserChangedParamExtra extra{index_of(c.button)};
        ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0) << c.button;
        EXPECT_STREQ(host.out.return_msg, c.message) << c.button;
        EXPECT_EQ((host.out.out_flags & ae::kOutFlagDisplayErrorMessage) != 0, c.alert) << c.button;
        EXPECT_FALSE(ae::g_analysis_running);
    }
    EXPECT_EQ(host.live_streams, 0);
}

}  // namespace
}  // namespace fakeae
