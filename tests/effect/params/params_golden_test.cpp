// The described parameter list against the golden file extracted from the
// parameter tables, entry by entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "param_text.h"

namespace {

// Blank lines and lines starting with '#' are dropped, so an index counts entries, not file lines.
// A file that can't be opened gives an empty vector, which the caller's size check turns into a
// failure.
std::vector<std::string> read_golden() {
    const char* src = std::getenv("KX2_SOURCE_DIR");
    // The null test has to come before *src. A variable that is set but empty falls back to the
    // compiled-in directory too.
    const std::string path =
        std::string(src != nullptr && *src != '\0' ? src : KX2_EFFECT_TEST_SOURCE_DIR) + "/tests/effect/params/data/params_golden.txt";
    std::ifstream f(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

TEST(ParamGolden, EveryEntryMatchesTheGoldenFile) {
    const std::vector<std::string> golden = read_golden();
    ASSERT_EQ(golden.size(), 867u) << "golden file missing or incomplete";
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    hostweave::ParamList list;
    plugin.describe_params(list);
    const std::vector<std::string> ours = kx2test::list_lines(list);
    // Equal sizes are required here because the loop indexes ours by golden's length.
    ASSERT_EQ(ours.size(), golden.size());
    int mismatches = 0;
    // One inserted entry shifts all that follow, so the report stops after 20 mismatches.
    for (size_t i = 0; i < golden.size() && mismatches < 20; ++i) {
        if (ours[i] != golden[i]) {
            ++mismatches;
            ADD_FAILURE() << "entry " << i + 1 << "\n  golden: " << golden[i] << "\n  ours:   " << ours[i];
        }
    }
}

TEST(ParamGolden, BothBuildsDescribeTheSameList) {
    Kadrix2Plugin ae(kx2::HostBuild::AfterEffects);
    Kadrix2Plugin ofx(kx2::HostBuild::OpenFX);
    hostweave::ParamList a, b;
    ae.describe_params(a);
    ofx.describe_params(b);
    EXPECT_EQ(kx2test::list_lines(a), kx2test::list_lines(b));
    // A second description from the same plugin shows whether the first call left state behind.
    hostweave::ParamList again;
    ae.describe_params(again);
    EXPECT_EQ(kx2test::list_lines(a), kx2test::list_lines(again));
}

}  // namespace
