/*
 * Checks how .kxm model containers are read, both the single-model form and the pack of named
 * members, and how the engine searches for one to load. The test files are built in memory,
 * written into a directory that lives as long as the test, and read back with the same key.
 * Damaged variants are matched against the exact error text. The search tests change settings of
 * the whole process (start directory, line sink, key variable) and put them back at the end. One
 * of them uses its own LoadState with run_load, which leaves the single attempt of ensure_loaded
 * for the last test.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/kxm_writer.h"
#include "tests/tracking/test_util.h"
#include "tracking/kadrix_container.h"
#include "src/onnx_session.h"
#include "tracking/kadrix_engine.h"
#include "tracking/v1_track.h"

namespace fs = std::filesystem;
using kx2_test::PackMember;
using kx2_test::kTestKey;

namespace {

// A scratch directory owned by the object. The destructor removes it even when a failed ASSERT
// returns early from the test, so paths taken from it must not outlive it.
struct TempDir {
    fs::path dir;
    TempDir() {
        // The process id separates test processes running side by side, and the counter separates
        // several directories within one process.
        dir = fs::temp_directory_path() / ("kx2_kxm_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(counter()++));
        // A process id can come round again, so leftovers under the same name are cleared before
        // the directory is made.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    // The static inside a function gives one count for all instances without a definition outside
    // the struct.
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string p = (dir / name).string();
        kx2_test::write_file(p, bytes);
        return p;
    }
};

// 21 distinct bytes, so a shifted or swapped byte shows. The length is no multiple of 4, 8 or 16,
// so the round trip also covers an odd tail.
const std::vector<uint8_t> kPayload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};

// Reads one member from the given pack bytes and folds the outcome into one string, "OK" or the
// error, so that a table can hold good and bad files alike. The file is gone when this returns.
std::string pack_error(const std::vector<uint8_t>& file, const std::string& member = "kadrix_core.onnx") {
    TempDir t;
    const std::string p = t.put("kadrix_models.kxm", file);
    std::vector<uint8_t> out;
    std::string err;
    const bool ok = kadrix_encmodel::LoadFromPack(p, kTestKey, member, out, err);
    return ok ? std::string("OK") : err;
}

}  // namespace

TEST(Container, RoundTrips) {
    TempDir t;
    std::vector<uint8_t> out;
    std::string err;
    const std::string v1 = t.put("kadrix_core.kxm", kx2_test::make_v1(kPayload, kTestKey));
    ASSERT_TRUE(kadrix_encmodel::LoadAndDecrypt(v1, kTestKey, out, err)) << err;
    EXPECT_EQ(out, kPayload);
    EXPECT_TRUE(err.empty());

    const std::vector<uint8_t> other = {9, 9, 9};
    // The wanted member is second, so reading it depends on its own offset and not just on the
    // start of the data. The index keeps the order in which members were packed.
    const std::string pack = t.put("kadrix_models.kxm",
                                   kx2_test::make_pack({{"other.onnx", other}, {"kadrix_core.onnx", kPayload}}, kTestKey));
    std::vector<kadrix_encmodel::PackEntry> entries;
    ASSERT_TRUE(kadrix_encmodel::ReadPackIndex(pack, kTestKey, entries, err)) << err;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "kadrix_core.onnx");
    ASSERT_TRUE(kadrix_encmodel::LoadFromPack(pack, kTestKey, "kadrix_core.onnx", out, err)) << err;
    EXPECT_EQ(out, kPayload);
    // out still holds the 21 bytes of the previous member here, so this also checks that a load
    // replaces the contents rather than adding to them.
    ASSERT_TRUE(kadrix_encmodel::LoadFromPack(pack, kTestKey, "other.onnx", out, err));
    EXPECT_EQ(out, other);

    // An 8-byte single-model file holds no model and still reads.
    const std::string empty = t.put("kadrix_e.kxm", kx2_test::make_v1({}, kTestKey));
    EXPECT_TRUE(kadrix_encmodel::LoadAndDecrypt(empty, kTestKey, out, err));
    EXPECT_TRUE(out.empty());
}

TEST(Container, SingleModelCorruption) {
    TempDir t;
    std::vector<uint8_t> out;
    std::string err;
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // One byte short of the 8-byte magic but otherwise a correct start, so only the length check
    // can refuse it.
    std::vector<uint8_t> seven = {'K', 'X', 'M', 'v', '1', 0, 0};
    std::vector<uint8_t> bad_magic = kx2_test::make_v1(kPayload, kTestKey);
    // Changes a byte after the readable "KXMv1", which shows that the zero bytes behind it are
    // compared as well.
    bad_magic[6] = 1;
    for (const Case& c : {Case{seven, "file too small to be a valid .kxm"},
                          Case{bad_magic, "magic mismatch \xE2\x80\x94 not an .kxm file or wrong version"}}) {
        const std::string p = t.put("kadrix_x.kxm", c.bytes);
        EXPECT_FALSE(kadrix_encmodel::LoadAndDecrypt(p, kTestKey, out, err));
        EXPECT_EQ(err, c.error);
    }
    EXPECT_FALSE(kadrix_encmodel::LoadAndDecrypt((t.dir / "missing.kxm").string(), kTestKey, out, err));
    EXPECT_EQ(err, "could not open file");
}

TEST(Container, PackCorruptionTable) {
    const std::string key = kTestKey;
    // Makes a sound member that each case spoils in one place. The default of -1 keeps the real
    // name length, while any other value is written to the index in its stead.
    auto core = [](int64_t name_len = -1) {
        PackMember m{"kadrix_core.onnx", kPayload};
        m.name_len = name_len;
        return m;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string error;
    };
    // The full 8-byte pack magic and three more bytes: it passes the magic check and then runs out
    // within the rest of the header.
    std::vector<uint8_t> truncated_header = {'K', 'X', 'M', 'v', '2', 0, 0, 0, 1, 2, 3};
    std::vector<uint8_t> not_pack = kx2_test::make_v1(kPayload, key);
    std::vector<uint8_t> trunc_index = kx2_test::make_pack({core()}, key);
    // The index alone takes 36 bytes, so a file of 20 has its header but cannot hold the whole
    // index.
    trunc_index.resize(20);
    PackMember zero_len = core();
    zero_len.length = 0;
    PackMember past_end = core();
    past_end.offset = 1000000;
    PackMember huge = core();
    // 2^32 + 1, which would become a harmless-looking 1 if the length were cut to 32 bits.
    huge.length = 4294967297ll;
    PackMember beyond = core();
    beyond.length = 1ll << 31;  // plausible length, but the file is tiny
    // After the key, make_pack takes overrides for the member count, the index length and the
    // spare bytes after the last entry, with -1 keeping the real value. The cases sit on both
    // sides of each limit: counts 0 and 65 are implausible, while 64 passes that check and fails
    // only when a second entry is read. An index of 4 + 16 + 16 = 36 bytes, the 16-character name
    // included, holds the one entry exactly, so 35 is an overrun.
    const std::vector<Case> cases = {
        {"other members", kx2_test::make_pack({{"a.onnx", {1}}, {"b.onnx", {2}}}, key),
         "'kadrix_core.onnx' not in pack (has: a.onnx b.onnx)"},
        {"count 0", kx2_test::make_pack({core()}, key, 0), "implausible pack index (wrong key?)"},
        {"count 65", kx2_test::make_pack({core()}, key, 65), "implausible pack index (wrong key?)"},
        {"index length 0", kx2_test::make_pack({core()}, key, -1, 0), "implausible pack index (wrong key?)"},
        {"index length 1048577", kx2_test::make_pack({core()}, key, -1, 1048577),
         "implausible pack index (wrong key?)"},
        {"wrong key", kx2_test::make_pack({core()}, "zzzz-zzzz-zzzz-zzz"), "implausible pack index (wrong key?)"},
        {"name length 0", kx2_test::make_pack({core(0)}, key), "index overrun"},
        {"name length 513", kx2_test::make_pack({core(513)}, key), "index overrun"},
        {"entry one byte past L", kx2_test::make_pack({core()}, key, -1, 4 + 16 + 16 - 1), "index overrun"},
        {"member length 0", kx2_test::make_pack({zero_len}, key), "implausible member length"},
        {"member length 2^32 + 1", kx2_test::make_pack({huge}, key), "implausible member length"},
        {"offset past the end", kx2_test::make_pack({past_end}, key), "short read"},
        {"member beyond the file", kx2_test::make_pack({beyond}, key), "short read"},
        {"truncated header", truncated_header, "truncated pack header"},
        {"truncated index", trunc_index, "truncated pack index"},
        {"single-model file", not_pack, "not an KXMv2 pack"},
        {"entry ends exactly at L", kx2_test::make_pack({core()}, key), "OK"},
        {"slack after the last entry", kx2_test::make_pack({core()}, key, -1, -1, 7), "OK"},
        {"count 64 reads past the one entry", kx2_test::make_pack({core()}, key, 64), "index overrun"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
    for (const Case& c : cases) EXPECT_EQ(pack_error(c.file), c.error) << c.what;
}

TEST(Container, KeySetting) {
    EXPECT_TRUE(kadrix_encmodel::is_well_formed_key(kTestKey));
    EXPECT_FALSE(kadrix_encmodel::is_well_formed_key("Test-key-0123-abcd"));
    EXPECT_FALSE(kadrix_encmodel::is_well_formed_key("short"));
    ::setenv("KX2_KXM_KEY", kTestKey, 1);
    // The variable is read on each call: the key follows the first setting here and gives way to
    // the default after the next.
    EXPECT_EQ(kadrix_encmodel::container_key(), kTestKey);
    ::setenv("KX2_KXM_KEY", "NOT A KEY", 1);
    // A malformed setting is passed over, not handed on or reported, and the built-in key that
    // replaces it must itself be well formed.
    const std::string def = kadrix_encmodel::container_key();
    EXPECT_NE(def, "NOT A KEY");
    EXPECT_TRUE(kadrix_encmodel::is_well_formed_key(def));
    ::unsetenv("KX2_KXM_KEY");
}

namespace {
// Holds the collected log lines for both search tests. They outlast a test, so each test clears
// them before it counts or indexes them.
std::vector<std::string>& sink_lines() {
    static std::vector<std::string> l;
    return l;
}
void sink(const std::string& l) { sink_lines().push_back(l); }
}  // namespace

TEST(ModelSearch, WalkPackWinsAndLooseFileIsNotEnough) {
    TempDir t;
    // The search begins in bin and climbs towards the root. ONNX_models exists beside it and again
    // two levels up in p1, so the order of the walk can be told from the path found.
    const fs::path plugin = t.dir / "p1/p2/bin";
    fs::create_directories(plugin / "ONNX_models");
    fs::create_directories(t.dir / "p1/ONNX_models");
    ::setenv("KX2_KXM_KEY", kTestKey, 1);
    kadrix_engine::detail::set_search_start(plugin.string());
    kadrix_engine::detail::set_line_sink(&sink);

    // Only a loose core: not enough.
    kx2_test::write_file((plugin / "ONNX_models/kadrix_core.onnx").string(), kPayload);
    {
        // A fresh LoadState makes each run_load a first attempt, though the session is the
        // engine's shared one.
        kadrix_engine::detail::LoadState st;
        hostweave::OnnxSession* s = &kadrix_engine::detail::session();
        kadrix_engine::detail::run_load(false, st, *s);
        EXPECT_FALSE(st.ready);
        EXPECT_EQ(st.load_error, "no_kxm_in_onnx_models");
    }
    // Upper-case extension is not found; the word compares case-insensitively.
    kx2_test::write_file((plugin / "ONNX_models/kadrix_a.KXM").string(), kx2_test::make_v1(kPayload, kTestKey));
    EXPECT_EQ(kadrix_engine::detail::find_model(".kxm"), "");
    // The word sits in the middle of the name and in capitals, so neither a prefix match nor a
    // case-sensitive one would find it.
    kx2_test::write_file((plugin / "ONNX_models/myKADRIXcore.kxm").string(), kx2_test::make_v1(kPayload, kTestKey));
    EXPECT_EQ(kadrix_engine::detail::find_model(".kxm"), (plugin / "ONNX_models/myKADRIXcore.kxm").string());

    // A pack in a parent beats the single model beside the plug-in.
    const std::vector<uint8_t> packed = {7, 7, 7};
    kx2_test::write_file((t.dir / "p1/ONNX_models/kadrix_models.kxm").string(),
                         kx2_test::make_pack({{"kadrix_core.onnx", packed}}, kTestKey));
    EXPECT_EQ(kadrix_engine::detail::find_pack(), (t.dir / "p1/ONNX_models/kadrix_models.kxm").string());
    std::vector<uint8_t> bytes;
    std::string err;
    ASSERT_TRUE(kadrix_engine::detail::read_model_bytes("kadrix_core.onnx", bytes, err)) << err;
    EXPECT_EQ(bytes, packed);

    // The pack's bytes are no ONNX model: the session refuses them.
    sink_lines().clear();
    {
        kadrix_engine::detail::LoadState st;
        kadrix_engine::detail::run_load(false, st, kadrix_engine::detail::session());
        EXPECT_FALSE(st.ready);
        // rfind with position 0 matches only at the start, so this tests for a prefix and leaves
        // the runtime's own wording open.
        EXPECT_EQ(st.load_error.rfind("session_load_failed:", 0), 0u) << st.load_error;
        ASSERT_GE(sink_lines().size(), 2u);
        EXPECT_NE(sink_lines()[0].find("(KXMv2 pack)"), std::string::npos);
        EXPECT_NE(sink_lines()[1].find("ensure_loaded: load_from_buffer -> FAIL: "), std::string::npos);
    }
    // These settings belong to the process, and the directory is about to be deleted, so later
    // tests must not inherit them.
    kadrix_engine::detail::set_search_start("");
    kadrix_engine::detail::set_line_sink(nullptr);
    ::unsetenv("KX2_KXM_KEY");
}

// Relies on being the first caller of ensure_loaded in the process, because that result is kept.
// An earlier call elsewhere would leave no line in the sink and fail the count below.
TEST(ModelSearch, OneLoadAttemptPerProcess) {
    TempDir t;
    fs::create_directories(t.dir / "bin/ONNX_models");
    kadrix_engine::detail::set_search_start((t.dir / "bin").string());
    kadrix_engine::detail::set_line_sink(&sink);
    sink_lines().clear();
    EXPECT_FALSE(kadrix_engine::ensure_loaded(false));
    EXPECT_EQ(kadrix_engine::load_error(), "no_kxm_in_onnx_models");
    ASSERT_EQ(sink_lines().size(), 1u);
    EXPECT_EQ(sink_lines()[0].rfind("ensure_loaded: NO kadrix*.kxm found in any ONNX_models/", 0), 0u);
    // Installing a container later changes nothing within the process.
    kx2_test::write_file((t.dir / "bin/ONNX_models/kadrix_models.kxm").string(),
                         kx2_test::make_pack({{"kadrix_core.onnx", kPayload}}, kTestKey));
    // Still false with a pack in place and the other argument value, and the line count stays at
    // one, so no second search is made.
    EXPECT_FALSE(kadrix_engine::ensure_loaded(true));
    EXPECT_EQ(sink_lines().size(), 1u);
    std::string err;
    // Tracking starts through the same ensure_loaded, so it meets the kept failure and wraps the
    // reason in its own message.
    EXPECT_FALSE(kx2::v1_track_init(kx2_test::fixture_dir() + "/flame_data", false, err));
    EXPECT_EQ(err.rfind("v1_track_init: kadrix_engine::ensure_loaded failed (", 0), 0u) << err;
    EXPECT_NE(err.find(") -- need kadrix*.onnx/.kxm in an ONNX_models/ next to the plugin"), std::string::npos);
    EXPECT_FALSE(kx2::v1_track_ready());
    kadrix_engine::detail::set_search_start("");
    kadrix_engine::detail::set_line_sink(nullptr);
}
