// The real effect under the fake After Effects host, with no head model to
// be found: pressing Analyze ends with the run's closing message in the
// command's return message, raised for the host to show.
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

}  // namespace
}  // namespace fakeae
