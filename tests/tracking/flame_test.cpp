/*
 * Checks the FLAME tables loader and the model built on it against fixture files. A model test
 * loads the tables into FlameData, hands them to Init and then compares the output of Forward with
 * NumPy results or with a value worked out by hand. The loader tests give Load a private folder of
 * links to the real tables with one file damaged, and watch the return value, the fields and the
 * captured log lines. Trouble in the geometry tables must fail the load, while trouble in the UV
 * tables only turns UV export off.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/flame_data.h"
#include "tracking/flame_model.h"
#include "tracking/kadrix_log.h"

namespace fs = std::filesystem;
using kx2::FlameData;
using kx2::FlameModel;

namespace {

std::string flame_dir() { return kx2_test::fixture_dir() + "/flame_data"; }

// Opens at the end of the file so that tellg gives its size, then rewinds to read. Bytes beyond a
// whole number of floats are left out.
std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / 4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// Collects log lines for as long as it lives. The hook holds a pointer to this object, so the
// object must stay where it was built, and the destructor has to clear the hook before lines goes
// away.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        kx2::set_kadrix_log_hook([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { kx2::set_kadrix_log_hook({}); }
    // Matches part of a line, so a case can look for a single word such as "UV".
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// A private copy of the tables that a case may damage.
struct TableCopy {
    fs::path dir;
    explicit TableCopy(const char* tag) {
        dir = fs::temp_directory_path() / ("kx2_flame_" + std::string(tag) + "_" +
                                           std::to_string(::getpid()));
        // A folder left by an earlier process with the same id would make create_symlink throw on
        // the names that already exist.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& e : fs::directory_iterator(flame_dir()))
            fs::create_symlink(e.path(), dir / e.path().filename());
    }
    // remove_all deletes the links and does not follow them, so the fixture files stay.
    ~TableCopy() { fs::remove_all(dir); }
    void replace(const std::string& name, const std::vector<char>& bytes) {
        // The link has to go first. Opening it for writing would follow it and overwrite the
        // shared fixture.
        fs::remove(dir / name);
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void remove(const std::string& name) { fs::remove(dir / name); }
};

}  // namespace

TEST(FlameModel, ForwardMatchesNumpyReference) {
    FlameData data;
    ASSERT_TRUE(data.Load(flame_dir()));
    EXPECT_EQ(data.uv_count, 5023);
    FlameModel model;
    ASSERT_TRUE(model.Init(data));
    const auto params = read_floats(kx2_test::fixture_dir() + "/flame_ref/params.bin");
    const auto ref = read_floats(kx2_test::fixture_dir() + "/flame_ref/vertices.bin");
    // Both files hold their cases back to back: 413 parameters per case in one, and 15069 floats,
    // three for each of 5023 vertices, in the other.
    ASSERT_EQ(params.size() % 413, 0u);
    const size_t cases = params.size() / 413;
    ASSERT_EQ(ref.size(), cases * 15069);
    std::vector<float> out(15069);
    for (size_t c = 0; c < cases; ++c) {
        ASSERT_TRUE(model.Forward(&params[c * 413], out.data()));
        // Keeps the largest absolute error of the case, so a failure prints one number instead of
        // thousands.
        double worst = 0;
        for (size_t i = 0; i < out.size(); ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - ref[c * 15069 + i]));
        EXPECT_LT(worst, 2e-5) << "case " << c;
    }
}

TEST(FlameModel, IdentityRotationAndZeroBlockGiveTheTemplate) {
    FlameData data;
    ASSERT_TRUE(data.Load(flame_dir()));
    FlameModel model;
    ASSERT_TRUE(model.Init(data));
    // The second set stretches the two axis vectors to lengths 2 and 5. Both sets must give the
    // same vertices, so the lengths may not leak into the result as scale.
    for (const auto& six : {std::vector<float>{1, 0, 0, 0, 1, 0}, std::vector<float>{2, 0, 0, 0, 5, 0}}) {
        std::vector<float> p(413, 0.f);
        std::copy(six.begin(), six.end(), p.begin() + 403);
        std::vector<float> out(15069);
        ASSERT_TRUE(model.Forward(p.data(), out.data()));
        // A stride of 97 samples 52 vertices spread over the whole mesh.
        for (int v = 0; v < 5023; v += 97)
            for (int c = 0; c < 3; ++c) {
                const size_t i = 3 * v + c;
                // With the other parameters at zero the result is still not the bare template:
                // column 22 of the shape table counts 2.5 times, the centre is subtracted and z
                // moves by 0.05. The table keeps 400 columns for each coordinate, hence i * 400 +
                // 22.
                const float expect = data.v_template[i] + 2.5f * data.shapedirs[i * 400 + 22] -
                                     data.template_center[c] + (c == 2 ? 0.05f : 0.f);
                EXPECT_NEAR(out[i], expect, 1e-5) << v << "," << c;
            }
    }
}

TEST(FlameModel, HelpersAndUnreadyModel) {
    FlameModel m;
    // The 7s act as a marker: after the refused Forward the first one must still be there.
    std::vector<float> out(15069, 7.f), p(413, 0.f);
    EXPECT_FALSE(m.Forward(p.data(), out.data()));
    EXPECT_EQ(out[0], 7.f);
    FlameData empty;
    EXPECT_FALSE(m.Init(empty));

    const float v[3] = {1, -1, 7};
    float uv[2];
    // The expected pair fits 1 * 2 + 10 = 12 and -1 * 2 + 20 = 18. The depth of 7 leaves no trace
    // in either.
    FlameModel::ProjectTo2D(v, 1, 2, 10, 20, uv);
    EXPECT_FLOAT_EQ(uv[0], 12);
    EXPECT_FLOAT_EQ(uv[1], 18);

    const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float r, pi, y;
    // Pitch is measured half a turn away from the usual zero, so the identity reads -180. The sign
    // matters here, as +180 would fail.
    FlameModel::RotationToRPY(I, r, pi, y);
    EXPECT_FLOAT_EQ(r, 0);
    EXPECT_FLOAT_EQ(pi, -180);
    EXPECT_FLOAT_EQ(y, 0);
    // Half a turn about x is the pose that reads as zero on all three angles.
    const float X[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    FlameModel::RotationToRPY(X, r, pi, y);
    EXPECT_NEAR(r, 0, 1e-5);
    EXPECT_NEAR(pi, 0, 1e-4);
    EXPECT_NEAR(y, 0, 1e-5);
    // Yaw of 90 degrees: roll 0, pitch from r21 and r11.
    const float Y[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    FlameModel::RotationToRPY(Y, r, pi, y);
    EXPECT_FLOAT_EQ(r, 0);
    EXPECT_NEAR(y, 90, 1e-4);
    EXPECT_NEAR(pi, -180, 1e-4);
}

TEST(FlameData, LoadFailuresAndUvCases) {
    {
        TableCopy t("short");
        std::ifstream in(flame_dir() + "/posedirs.bin", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Drops one float from the end, which turns 2169936 bytes into the 2169932 named in the
        // message.
        bytes.resize(bytes.size() - 4);
        t.replace("posedirs.bin", bytes);
        LogCapture log;
        FlameData d;
        EXPECT_FALSE(d.Load(t.dir.string()));
        EXPECT_FALSE(d.loaded);
        EXPECT_TRUE(log.has("FlameData: size mismatch for " + t.dir.string() +
                            "/posedirs.bin expected=2169936 got=2169932"));
        EXPECT_TRUE(d.J_regressor.empty());  // nothing after the failure was read
    }
    {
        TableCopy t("parents");
        const int32_t bad[5] = {-1, 0, 3, 1, 1};  // joint 2 hangs from a later joint
        t.replace("kintree_parents.bin", std::vector<char>(reinterpret_cast<const char*>(bad),
                                                           reinterpret_cast<const char*>(bad) + 20));
        FlameData d;
        EXPECT_FALSE(d.Load(t.dir.string()));
        // Here the first joint names itself as parent instead of -1. The same FlameData is loaded
        // again after its failure and must refuse this table too.
        const int32_t rootless[5] = {0, 0, 1, 1, 1};
        t.replace("kintree_parents.bin", std::vector<char>(reinterpret_cast<const char*>(rootless),
                                                           reinterpret_cast<const char*>(rootless) + 20));
        EXPECT_FALSE(d.Load(t.dir.string()));
    }
    {
        TableCopy t("nan");
        // Three floats are the right size for this table, so only a check of the values can turn
        // it down.
        std::vector<float> tc = {0.f, std::nanf(""), 0.f};
        t.replace("template_center.bin", std::vector<char>(reinterpret_cast<const char*>(tc.data()),
                                                           reinterpret_cast<const char*>(tc.data()) + 12));
        FlameData d;
        EXPECT_FALSE(d.Load(t.dir.string()));
        EXPECT_FALSE(d.loaded);
    }
    {
        TableCopy t("faces");
        std::ifstream in(flame_dir() + "/faces.bin", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Vertices run from 0 to 5022, so 5023 is the first index out of range. It overwrites the
        // eleventh index, at byte 40, and leaves the file size as it was.
        const int32_t bad = 5023;
        std::memcpy(bytes.data() + 40, &bad, 4);
        t.replace("faces.bin", bytes);
        FlameData d;
        EXPECT_FALSE(d.Load(t.dir.string()));
    }
    {
        TableCopy t("nouv");
        // Having no UV file is a normal setup: the load succeeds and the log does not mention UV.
        t.remove("flame_uvs.bin");
        LogCapture log;
        FlameData d;
        EXPECT_TRUE(d.Load(t.dir.string()));
        EXPECT_EQ(d.uv_count, 0);
        EXPECT_FALSE(log.has("UV"));
    }
    {
        TableCopy t("oddsize");
        // A UV pair takes 8 bytes, so 12 bytes are not a whole number of pairs.
        t.replace("flame_uvs.bin", std::vector<char>(12, 0));
        FlameData d;
        EXPECT_TRUE(d.Load(t.dir.string()));
        EXPECT_EQ(d.uv_count, 0);
    }
    {
        TableCopy t("uv100");
        // 800 bytes make 100 pairs, a valid size, so the case gets as far as the check of the
        // indices.
        t.replace("flame_uvs.bin", std::vector<char>(800, 0));
        {
            LogCapture log;
            FlameData d;
            EXPECT_TRUE(d.Load(t.dir.string()));  // the fixture's indices reach past 100 pairs
            EXPECT_EQ(d.uv_count, 0);
            EXPECT_TRUE(log.has("FlameData: UV indices out of range, disabling UV export"));
        }
        // 29928 indices are three for each of 9976 faces. All zeros fit within 100 pairs, so the
        // same UV file is now accepted.
        t.replace("flame_uv_indices.bin", std::vector<char>(29928 * 4, 0));
        LogCapture log;
        FlameData d;
        EXPECT_TRUE(d.Load(t.dir.string()));
        EXPECT_TRUE(log.has("FlameData: loaded UV data (100 UVs, 9976 faces)"));
    }
    {
        TableCopy t("noidx");
        // Coordinates without indices are reported, unlike a missing coordinate file, and the
        // coordinates already read must be dropped.
        t.remove("flame_uv_indices.bin");
        LogCapture log;
        FlameData d;
        EXPECT_TRUE(d.Load(t.dir.string()));
        EXPECT_EQ(d.uv_count, 0);
        EXPECT_TRUE(d.flame_uvs.empty());
        EXPECT_TRUE(log.has("FlameData: failed to open"));
        EXPECT_TRUE(log.has("FlameData: UV indices missing, disabling UV export"));
    }
}

// Searches upwards from a start folder. From h the folder a/b is six levels up and is not found;
// from g it is five levels up and is, which fixes the reach of the walk.
TEST(FlameData, FolderWalk) {
    const fs::path root = fs::temp_directory_path() / ("kx2_flame_walk_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "a/b/c/d/e/f/g/h");
    fs::create_directories(root / "a/b/flame_data");
    std::ofstream(root / "a/b/c/d/e/f/g/h/flame_data");  // a plain file does not count
    EXPECT_EQ(FlameData::FindFlameDataDirFrom((root / "a/b/c/d/e/f/g/h").string()), "");
    EXPECT_EQ(FlameData::FindFlameDataDirFrom((root / "a/b/c/d/e/f/g").string()),
              (root / "a/b/flame_data").string());
    // With a table lying directly in a/b, that folder is returned itself, ahead of the flame_data
    // folder inside it.
    std::ofstream(root / "a/b/v_template.bin");
    EXPECT_EQ(FlameData::FindFlameDataDirFrom((root / "a/b/c").string()), (root / "a/b").string());
    fs::remove_all(root);
}
