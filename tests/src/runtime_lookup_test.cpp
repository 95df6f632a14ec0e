// Model and data file lookup over a made-up installation tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime_test_util.h"
#include "src/file_lookup.h"

using hostweave::lookup::find_file_from;

namespace {

// GoogleTest makes a new fixture for each test, so files put into one tree are not there for the
// next test.
struct Tree : ::testing::Test {
    std::string root, plugin;  // plugin = root/a1/a2/a3/a4/a5/a6/plug
    std::vector<std::string> ancestors;
    void SetUp() override {
        root = kx2test::make_temp_dir("lookup");
        plugin = root + "/a1/a2/a3/a4/a5/a6/plug";
        kx2test::make_dirs(plugin);
        std::string d = plugin;
        // Seven steps fill the list from the plug-in folder upwards: [0] is plug, [1] is a6, [5]
        // is a2 and [6] is a1.
        for (int i = 0; i < 7; ++i) {
            ancestors.push_back(d);  // [0] plug-in folder, [k] k-th ancestor
            d = hostweave::lookup::parent_dir(d);
        }
    }
    void TearDown() override { kx2test::remove_tree(root); }
    // The folder is created first, so tests can name places the tree does not have yet.
    void put(const std::string& dir, const std::string& name) {
        kx2test::make_dirs(dir);
        kx2test::write_file(dir + "/" + name, "x");
    }
};

}  // namespace

TEST_F(Tree, OnnxModelsSubfolderWinsOverTheFolderItself) {
    put(plugin, "m.onnx");
    put(plugin + "/ONNX_models", "m.onnx");
    // Both candidates exist, so only the search order decides the result.
    EXPECT_EQ(find_file_from(plugin, "", "m.onnx"), plugin + "/ONNX_models/m.onnx");
}

TEST_F(Tree, FifthAncestorFoundSixthOnlyThroughTheEnvironmentFolder) {
    put(ancestors[5] + "/ONNX_models", "five.onnx");
    EXPECT_EQ(find_file_from(plugin, "", "five.onnx"), ancestors[5] + "/ONNX_models/five.onnx");
    put(ancestors[6] + "/ONNX_models", "six.onnx");
    // The file does exist in a1, one level beyond the reach of the upward search, and the answer
    // is an empty string rather than an error.
    EXPECT_EQ(find_file_from(plugin, "", "six.onnx"), "");
    // The environment folder is searched as given, so it has to name ONNX_models itself.
    EXPECT_EQ(find_file_from(plugin, ancestors[6] + "/ONNX_models", "six.onnx"),
              ancestors[6] + "/ONNX_models/six.onnx");
}

TEST_F(Tree, AncestorWinsOverTheEnvironmentFolder) {
    const std::string extra = root + "/extra";
    put(extra, "both.onnx");
    // The file lies directly in the ancestor, not in its ONNX_models subfolder; that place counts
    // too, and comes before the environment folder.
    put(ancestors[2], "both.onnx");
    EXPECT_EQ(find_file_from(plugin, extra, "both.onnx"), ancestors[2] + "/both.onnx");
}

TEST_F(Tree, DirectoryNamedLikeTheModelCounts) {
    kx2test::make_dirs(plugin + "/ONNX_models/dir.onnx");
    // Only existence is tested, so a directory is returned as a hit like a file.
    EXPECT_EQ(find_file_from(plugin, "", "dir.onnx"), plugin + "/ONNX_models/dir.onnx");
}

TEST_F(Tree, NoPluginFolderSearchesOnlyTheEnvironmentFolder) {
    const std::string extra = root + "/extra";
    put(extra, "e.onnx");
    EXPECT_EQ(find_file_from("", extra, "e.onnx"), extra + "/e.onnx");
    // With both folders empty there is nowhere to search; the current directory is not a fallback.
    EXPECT_EQ(find_file_from("", "", "e.onnx"), "");
}

TEST_F(Tree, PublicLookupUsesTheImageFolderAndTheEnvironment) {
    const std::string here = kx2_plugin_dir();
    ASSERT_FALSE(here.empty());
    const std::string extra = root + "/env_models";
    // The public lookup also walks the real folders around the test binary, so the name must be
    // one that no installation has.
    put(extra, "kx2_lookup_probe_unique.npz");
    // The log opens at its first line; keep it inside the test's tree.
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    const std::string log = root + "/Orwick/Hostweave/logs/Hostweave.log";
    ::setenv("KX2_ONNX_MODELS", "", 1);
    // An empty variable gives no folder to search. The next call finds the file, so the variable
    // is read again at each lookup and not remembered from the first.
    EXPECT_EQ(kx2_find_file("kx2_lookup_probe_unique.npz"), "");
    ::setenv("KX2_ONNX_MODELS", extra.c_str(), 1);
    EXPECT_EQ(kx2_find_file("kx2_lookup_probe_unique.npz"), extra + "/kx2_lookup_probe_unique.npz");

    // The fp16 twin wins when installed.
    put(extra, "pose_probe_fp32_768.onnx");
    // Without a twin on disk the requested fp32 file is returned.
    EXPECT_EQ(kx2_find_model_prefer_fp16("pose_probe_fp32_768.onnx"),
              extra + "/pose_probe_fp32_768.onnx");
    put(extra, "pose_probe_fp16_768.onnx");
    EXPECT_EQ(kx2_find_model_prefer_fp16("pose_probe_fp32_768.onnx"),
              extra + "/pose_probe_fp16_768.onnx");
    ::unsetenv("KX2_ONNX_MODELS");
    ::unsetenv("XDG_DATA_HOME");
    // The first line of the process opens the log, and no earlier test logs.
    ASSERT_TRUE(kx2test::exists(log));
    {
        const std::string text = kx2test::read_file(log);
        const std::string line = "] [INFO ] ";
        size_t lines = 0;
        // The search resumes one character after each hit, which counts every occurrence.
        for (size_t p = text.find("Using fp16 model: "); p != std::string::npos;
             p = text.find("Using fp16 model: ", p + 1))
            ++lines;
        // One line for two calls: the earlier call fell back to the fp32 file and must not claim
        // an fp16 model.
        EXPECT_EQ(lines, 1u) << text;
        // The newline right after the name pins the end of the message, and the text has the bare
        // file name without its folder.
        EXPECT_NE(text.find("Using fp16 model: pose_probe_fp16_768.onnx\n"), std::string::npos);
        EXPECT_NE(text.find(line), std::string::npos);
    }
}

TEST(Lookup, ParentAndTwinNames) {
    using hostweave::lookup::fp16_twin;
    using hostweave::lookup::parent_dir;
    EXPECT_EQ(parent_dir("/a/b"), "/a");
    // A folder directly under the root has an empty parent, not "/", the same answer as for a name
    // without any separator.
    EXPECT_EQ(parent_dir("/a"), "");
    EXPECT_EQ(parent_dir("C:\\x\\y"), "C:\\x");
    EXPECT_EQ(parent_dir("plain"), "");
    EXPECT_EQ(fp16_twin("pose_0.4b_fp32_768x576_ts.onnx"), "pose_0.4b_fp16_768x576_ts.onnx");
    // An empty string means that the name has no fp32 part to replace and so no twin.
    EXPECT_EQ(fp16_twin("rtmdet_m.onnx"), "");
}
