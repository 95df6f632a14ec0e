// Main of the test programs that hold the tests of several files (see
// kx2_gtest in cmake/Kx2Helpers.cmake). --kx2_source=PATH runs only the tests
// written in the file PATH (relative to the source tree), as that file's own
// program would; a file with no tests there is a failure, not an empty pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool written_in(const char* file, const std::string& source) {
    const std::string f = file ? file : "";
    if (f.size() < source.size() || f.compare(f.size() - source.size(), source.size(), source) != 0) return false;
    return f.size() == source.size() || f[f.size() - source.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
    std::string source;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--kx2_source=", 13) == 0)
            source = argv[i] + 13;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    testing::InitGoogleTest(&argc, argv);
    if (source.empty()) return RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(filter) != "*") {
        std::fprintf(stderr, "--kx2_source and --gtest_filter cannot be combined\n");
        return 2;
    }
    std::string filter;
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& t = *suite.GetTestInfo(j);
            if (!written_in(t.file(), source)) continue;
            if (!filter.empty()) filter += ':';
            filter += std::string(suite.name()) + "." + t.name();
        }
    }
    if (filter.empty()) {
        std::fprintf(stderr, "no tests written in %s in this program\n", source.c_str());
        return 1;
    }
    GTEST_FLAG_SET(filter, filter);
    return RUN_ALL_TESTS();
}
