// The NumPy archive reader against archives numpy itself wrote, and against
// hand-built malformed archives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/npz.h"
#include "model/vez_model.h"
#include "tests/model/model_test_util.h"
#include "tests/model/zip_builder.h"

using namespace kx2;
using namespace kx2test;

namespace {

// A well-formed float32 array of three values, shared as the payload of the hand-built archives,
// so that a refused member is refused for its zip fields and not for its contents.
const std::vector<uint8_t> kSmallF32 =
    npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", f32_bytes({1.f, 2.f, 3.f}));

}  // namespace

// ---- archives written by numpy ----

class NumpyCases : public ::testing::TestWithParam<const char*> {};

// Runs once per file name; the compressed and the stored archive have to give the same values
// through every typed reader used here.
TEST_P(NumpyCases, ReadsEveryElementType) {
    Npz z;
    ASSERT_EQ(z.open(kx2test::fixture(std::string("npz_cases/") + GetParam())), NpzStatus::ok);

    std::vector<int32_t> shape;
    std::vector<double> f32 = z.doubles("f32", &shape);
    ASSERT_EQ(shape, (std::vector<int32_t>{3, 4}));
    ASSERT_EQ(f32.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f32[i], 0.5 * i);
    EXPECT_EQ(read_f32(z.raw("f32")).size(), 12u);
    EXPECT_TRUE(read_f32(z.raw("f64")).empty());  // float32 reader refuses float64

    std::vector<double> f64 = z.doubles("f64");
    ASSERT_EQ(f64.size(), 7u);
    EXPECT_DOUBLE_EQ(f64[0], -1.0);
    EXPECT_DOUBLE_EQ(f64[3], 0.0);

    EXPECT_EQ(z.ints("i32"), (std::vector<int32_t>{-5, 0, 7, 2147483647}));
    // int64 keeps the low 32 bits of each value.
    EXPECT_EQ(z.ints("i64"), (std::vector<int32_t>{1, -2, 3, 0}));
    EXPECT_TRUE(z.ints("f32").empty());

    // Fortran order is reported, and the data comes back in stored order.
    NpyHeader fh = read_header(z.raw("fortran"));
    EXPECT_TRUE(fh.fortran_order);
    EXPECT_FALSE(read_header(z.raw("f32")).fortran_order);
    // A 2 x 3 array holding 0 to 5 comes back column by column. The reader does not reorder it, so
    // a caller that needs rows has to look at fortran_order.
    EXPECT_EQ(read_f32(z.raw("fortran")), (std::vector<float>{0, 3, 1, 4, 2, 5}));

    // A 0-d array has no dimension and does not parse.
    EXPECT_TRUE(read_header(z.raw("scalar")).shape.empty());
    EXPECT_TRUE(z.doubles("scalar").empty());

    std::vector<std::string> names = read_strings(z.raw("names"));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "alpha");
    // NumPy stores four bytes per character and the reader returns UTF-8, so the characters in
    // these names take one, two, three or four bytes.
    EXPECT_EQ(names[1], "b\xC3\xA9ta");
    EXPECT_EQ(names[2], "\xE4\xB8\xAD");
    EXPECT_EQ(names[3], "\xF0\x9F\x98\x80x");  // above 0xFFFF: four bytes
    EXPECT_EQ(read_strings(z.raw("full_width")), (std::vector<std::string>{"abcd", "wxyz"}));

    // Unrecognised types: item size 0, every typed read empty.
    for (const char* name : {"bools", "u16"}) {
        NpyHeader h = read_header(z.raw(name));
        EXPECT_EQ(h.item_size, 0) << name;
        EXPECT_TRUE(z.doubles(name).empty()) << name;
        EXPECT_TRUE(z.ints(name).empty()) << name;
    }
    // Big-endian float32 is read as little-endian.
    std::vector<float> be = read_f32(z.raw("big_f32"));
    ASSERT_EQ(be.size(), 2u);
    float want;
    const uint8_t swapped[4] = {0x3F, 0xC0, 0x00, 0x00};  // 1.5f big-endian bytes
    std::memcpy(&want, swapped, 4);
    // Read in little-endian order the bytes are 0x0000C03F, a tiny but finite number and not NaN,
    // so comparing for equality works.
    EXPECT_EQ(be[0], want);

    // A shape of 0 x 17821 parses; reading it gives nothing.
    NpyHeader eh = read_header(z.raw("empty_rows"));
    EXPECT_EQ(eh.shape, (std::vector<int32_t>{0, 17821}));
    EXPECT_TRUE(read_f32(z.raw("empty_rows")).empty());

    EXPECT_EQ(read_header(z.raw("vec1")).shape, (std::vector<int32_t>{1}));
    EXPECT_FALSE(z.raw("absent"));
}

INSTANTIATE_TEST_SUITE_P(Storage, NumpyCases, ::testing::Values("cases_compressed.npz", "cases_stored.npz"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The suffix goes by position in the value list, where index 0 is the
                             // compressed file; the two have to be kept in step.
                             return info.index == 0 ? std::string("compressed") : std::string("stored");
                         });

TEST(NpzReader, FirstOfTwinsAndNoFolderMatch) {
    Npz z;
    ASSERT_EQ(z.open(kx2test::fixture("npz_cases/twins.npz")), NpzStatus::ok);
    EXPECT_EQ(z.ints("x"), (std::vector<int32_t>{1, 2, 3}));
    // A lookup compares the full path: dir/y exists, and asking for y does not find it.
    EXPECT_FALSE(z.raw("y"));
    EXPECT_TRUE(z.raw("dir/y"));
}

TEST(NpzReader, LoneNpyFile) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_file_bytes(kx2test::fixture("npz_cases/lone.npy"), bytes));
    EXPECT_EQ(read_f64(bytes.data(), bytes.size()), (std::vector<double>{0, 2, 4, 6, 8}));
    Npz z;
    EXPECT_EQ(z.open(kx2test::fixture("npz_cases/lone.npy")), NpzStatus::not_zip);
}

// ---- archive structure ----

TEST(NpzReader, FileSizeLimitsAndMissingFile) {
    Npz z;
    EXPECT_EQ(z.open(::testing::TempDir() + "no_such_file.npz"), NpzStatus::cannot_open);
    // 63 bytes are reported as empty and 64 are examined as a possible zip, so the limit lies
    // between them.
    EXPECT_EQ(z.open(write_temp("63", std::vector<uint8_t>(63, 1))), NpzStatus::empty);
    EXPECT_EQ(z.open(write_temp("64", std::vector<uint8_t>(64, 1))), NpzStatus::not_zip);
    // After a failed open a lookup finds nothing; it does not fault.
    EXPECT_FALSE(z.raw("anything"));
}

TEST(NpzReader, LongestCommentOpensLongerDoesNot) {
    Npz z;
    // A zip comment has a 16-bit length, so 65,535 is its maximum. The end record takes 22 bytes,
    // so it starts at most 65,557 bytes before the end and the search need go no further back.
    EXPECT_EQ(z.open(write_temp("comment_max", zip({stored_member("a.npy", kSmallF32)}, 65535))), NpzStatus::ok);
    EXPECT_EQ(read_f32(z.raw("a")), (std::vector<float>{1, 2, 3}));
    std::vector<uint8_t> far = zip({stored_member("a.npy", kSmallF32)}, 65535);
    far.push_back('c');  // end record now lies 65,558 bytes from the end
    EXPECT_EQ(z.open(write_temp("comment_far", far)), NpzStatus::not_zip);
}

TEST(NpzReader, MalformedMembersAreAbsent) {
    Member size_mismatch = stored_member("mismatch.npy", kSmallF32);
    size_mismatch.uncompressed += 1;
    Member zero = stored_member("zero.npy", {});
    Member method12 = stored_member("m12.npy", kSmallF32);
    // Methods 0, stored, and 8, deflate, are read by these tests; 12 is refused.
    method12.method = 12;
    Member truncated = deflated_member("trunc.npy", kSmallF32);
    truncated.stored.resize(truncated.stored.size() / 2);
    Member too_long = deflated_member("long.npy", kSmallF32);
    // The stream yields four bytes more than declared here, and four fewer in the next case; a
    // size that is off either way makes the member absent, not cut or padded.
    too_long.uncompressed -= 4;
    Member too_short = deflated_member("short.npy", kSmallF32);
    too_short.uncompressed += 4;
    Member bomb = deflated_member("bomb.npy", kSmallF32);
    bomb.uncompressed = 200u * 1024u * 1024u;  // far beyond what the stream can hold
    Member good = deflated_member("good.npy", kSmallF32);
    Npz z;
    // Damage inside a member does not stop the archive from opening: it shows when that member is
    // asked for, and good, last in the list, still reads.
    ASSERT_EQ(z.open(write_temp("members", zip({size_mismatch, zero, method12, truncated, too_long, too_short,
                                                bomb, good}))),
              NpzStatus::ok);
    for (const char* name : {"mismatch", "zero", "m12", "trunc", "long", "short", "bomb"})
        EXPECT_FALSE(z.raw(name)) << name;
    EXPECT_EQ(read_f32(z.raw("good")), (std::vector<float>{1, 2, 3}));
}

TEST(NpzReader, DirectoryOutsideFileIsNotZip) {
    std::vector<uint8_t> b = zip({stored_member("a.npy", kSmallF32)});
    // Point the directory offset past the end of the file.
    const size_t eocd = b.size() - 22;
    // Bytes 16 to 19 of the end record hold the directory's offset, low byte first. Setting the
    // lower two gives at least 65,535, well past this small file.
    b[eocd + 16] = 0xFF;
    b[eocd + 17] = 0xFF;
    Npz z;
    EXPECT_EQ(z.open(write_temp("dir_out", b)), NpzStatus::not_zip);
}

// Members are read from the file when asked for: a deflated member larger
// than the reader's input piece comes back whole, the same as its stored copy.
TEST(NpzReader, LargeMembersStoredAndDeflatedReadAlike) {
    std::vector<float> values(900000);
    uint32_t state = 12345u;
    for (float& v : values) {
        // A fixed generator gives the same values each run. Unsigned overflow wraps by definition,
        // the shift keeps 24 bits, which a float holds exactly, and the noisy result compresses
        // poorly, so the deflated member stays large.
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) * 1e-3f;
    }
    const std::vector<uint8_t> member = npy(
        "{'descr': '<f4', 'fortran_order': False, 'shape': (900000,), }", f32_bytes(values));
    const Member deflated = deflated_member("big_d.npy", member);
    ASSERT_GT(deflated.stored.size(), 2u * 1024u * 1024u);  // several pieces of input
    Npz z;
    ASSERT_EQ(z.open(write_temp("large", zip({stored_member("big_s.npy", member), deflated}))), NpzStatus::ok);
    EXPECT_EQ(read_f32(z.raw("big_s")), values);
    EXPECT_EQ(read_f32(z.raw("big_d")), values);
}

// The archive stays open after the directory is read; a file cut short
// under it yields absent members, not a fault.
TEST(NpzReader, FileCutShortAfterOpenYieldsAbsentMembers) {
    const std::vector<uint8_t> b =
        zip({stored_member("a.npy", kSmallF32), deflated_member("b.npy", kSmallF32)});
    const std::string path = write_temp("cut", b);
    Npz z;
    ASSERT_EQ(z.open(path), NpzStatus::ok);
    EXPECT_EQ(read_f32(z.raw("a")), (std::vector<float>{1, 2, 3}));
    // The same name gives the same path, so this overwrites the archive that z has open. Forty
    // bytes cannot hold even the first array.
    write_temp("cut", std::vector<uint8_t>(b.begin(), b.begin() + 40));
    EXPECT_FALSE(z.raw("b"));
    // The first read of a left its bytes with z, so the answer no longer needs the file.
    EXPECT_EQ(read_f32(z.raw("a")), (std::vector<float>{1, 2, 3}));  // read before the cut
}

// Heads may come stored or deflated: the same members deflated load to the
// same model, value for value.
TEST(NpzReader, DeflatedHeadLoadsToTheSameModel) {
    VezModel m;
    std::string err;
    ASSERT_TRUE(m.load(fixture("vez_head.npz"), &err)) << err;
    Npz src;
    ASSERT_EQ(src.open(fixture("vez_head.npz")), NpzStatus::ok);
    std::vector<Member> members;
    bool any_stored = false;
    for (const ZipEntry& e : src.entries()) {
        const NpzBytes b = src.raw(e.name);
        ASSERT_TRUE(b) << e.name;
        any_stored = any_stored || e.method == 0;
        // Huffman-coded blocks for the small members, stored blocks inside
        // the deflate stream for the two bases: both kinds a reader meets,
        // quick to make.
        const int level = b.size > (size_t{1} << 24) ? 0 : 1;
        members.push_back({e.name, deflate_raw(std::vector<uint8_t>(b.data, b.data + b.size), level, Z_HUFFMAN_ONLY),
                           8, static_cast<uint32_t>(b.size)});
        // Dropped once its bytes are compressed, so that src does not hold every unpacked member
        // at once. An earlier drop could leave b pointing at released bytes.
        src.drop(e.name);
    }
    EXPECT_TRUE(any_stored);  // else this compares deflated with deflated
    const std::string path = write_temp("head_deflated", zip(members));
    // Frees the compressed copies before the second model is loaded; the archive is on disk by
    // now.
    members.clear();
    VezModel d;
    ASSERT_TRUE(d.load(path, &err)) << err;
    std::remove(path.c_str());
    // Exact comparison is right here: both loads start from the same member bytes, so no rounding
    // should differ.
    EXPECT_TRUE(d.template_verts == m.template_verts);
    EXPECT_TRUE(d.id_basis == m.id_basis);
    EXPECT_TRUE(d.expr_basis == m.expr_basis);
    EXPECT_TRUE(d.joint_id_basis == m.joint_id_basis);
    EXPECT_TRUE(d.template_joints == m.template_joints);
    EXPECT_TRUE(d.skin_weights == m.skin_weights);
    EXPECT_TRUE(d.quads == m.quads);
    EXPECT_TRUE(d.triangles == m.triangles);
    EXPECT_TRUE(d.triangle_uvs == m.triangle_uvs);
    EXPECT_EQ(d.group_names, m.group_names);
    EXPECT_EQ(d.group_weights, m.group_weights);
}

// ---- array headers ----

struct HeaderCase {
    const char* dict;
    bool ok;
    int item_size;
    std::vector<int32_t> shape;
};

class HeaderCases : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCases, Parse) {
    const HeaderCase& c = GetParam();
    // The data is 64 zero bytes whatever the shape says. Even 100000000 floats parse, because the
    // header parser does not compare the shape with the data; the typed readers do.
    std::vector<uint8_t> b = npy(c.dict, std::vector<uint8_t>(64, 0));
    NpyHeader h;
    uint64_t off = 0;
    EXPECT_EQ(parse_npy_header(b.data(), b.size(), h, off), c.ok) << c.dict;
    // The data offset is reported for refused headers as well: 10 bytes of magic, version and
    // length, then the dictionary.
    EXPECT_EQ(off, 10 + std::strlen(c.dict));
    if (c.ok) {
        EXPECT_EQ(h.item_size, c.item_size);
        EXPECT_EQ(h.shape, c.shape);
    }
}

// A U character takes four bytes, so <U7 has items of 4 * 7 = 28 bytes and the widest one
// accepted, <U256, has 1024. Widths 0 and 257 are refused, as is a dimension above 100000000; a
// missing fortran_order is not an error.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderCases,
    ::testing::Values(HeaderCase{"{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", true, 4, {2, 3}},
                      HeaderCase{"{\"descr\": \"<i8\", \"shape\": (5,)}", true, 8, {5}},
                      HeaderCase{"{'descr': 'float64', 'shape': (1,1,1)}", true, 8, {1, 1, 1}},
                      HeaderCase{"{'descr': '<U7', 'shape': (2,)}", true, 28, {2}},
                      HeaderCase{"{'descr': '<U256', 'shape': (1,)}", true, 1024, {1}},
                      HeaderCase{"{'descr': '<U0', 'shape': (2,)}", false, 0, {}},
                      HeaderCase{"{'descr': '<U257', 'shape': (2,)}", false, 0, {}},
                      HeaderCase{"{'descr': '<f4', 'shape': (-1, 3)}", false, 0, {}},
                      HeaderCase{"{'descr': '<f4', 'shape': (100000001,)}", false, 0, {}},
                      HeaderCase{"{'descr': '<f4', 'shape': (100000000,)}", true, 4, {100000000}},
                      HeaderCase{"{'descr': '<f4', 'shape': ()}", false, 0, {}},
                      HeaderCase{"{'descr': '|b1', 'shape': (4,)}", false, 0, {}},
                      HeaderCase{"{'shape': (4,)}", false, 0, {}},
                      HeaderCase{"{'descr': '<f4'}", false, 0, {}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return "case" + std::to_string(info.index); });

TEST(NpyHeader, VersionsAndBounds) {
    const std::string dict = "{'descr': '<f4', 'shape': (3,)}";
    std::vector<uint8_t> v2 = npy(dict, f32_bytes({4.f, 5.f, 6.f}), 2);
    EXPECT_EQ(read_f32(v2.data(), v2.size()), (std::vector<float>{4, 5, 6}));
    NpyHeader h;
    uint64_t off = 0;
    // The header length takes four bytes in version 2 instead of two: 6 of magic + 2 of version +
    // 4.
    EXPECT_FALSE(parse_npy_header(v2.data(), 11, h, off));  // version 2 needs 12 bytes
    std::vector<uint8_t> v1 = npy(dict, f32_bytes({4.f, 5.f, 6.f}));
    EXPECT_FALSE(parse_npy_header(v1.data(), 20, h, off));  // header runs past the bytes
    EXPECT_EQ(off, 10 + dict.size());
    // A short array is refused whole; the two complete values before the gap are not returned.
    EXPECT_TRUE(read_f32(v1.data(), v1.size() - 1).empty());  // data one byte short
    // Byte 1 is the N of the NUMPY magic.
    v1[1] = 'X';
    EXPECT_FALSE(parse_npy_header(v1.data(), v1.size(), h, off));
    EXPECT_TRUE(read_f32(nullptr, 0).empty());
}

TEST(NpyHeader, IntTokens) {
    struct C {
        const char* text;
        bool ok;
        int64_t value;
    };
    // A leading space or plus sign is accepted, a trailing space is not; 100000000 is the largest
    // value.
    for (const C& c : {C{"0", true, 0}, C{"17821", true, 17821}, C{" 12", true, 12}, C{"+5", true, 5},
                       C{"100000000", true, 100000000}, C{"100000001", false, 0}, C{"-1", false, 0},
                       C{"", false, 0}, C{"12a", false, 0}, C{"1 ", false, 0}}) {
        int64_t v = -7;
        EXPECT_EQ(parse_int_token(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// A token must be used up entirely: a NUL inside a number is not its end.
TEST(NpyHeader, TokensWithANulAreRefused) {
    int64_t v = -7;
    EXPECT_FALSE(parse_int_token(std::string("5\0", 2), v));
    // The literal is split because \0 followed by 34 would be read as one octal escape; the
    // explicit length 5 keeps the NUL and what follows it.
    EXPECT_FALSE(parse_int_token(std::string("12\0" "34", 5), v));
    EXPECT_EQ(v, -7);

    struct C {
        std::string dict;
        bool ok;
    };
    const std::string shape_nul = std::string("{'descr': '<f4', 'fortran_order': False, 'shape': (3") +
                                  '\0' + "7,), }";
    const std::string descr_nul = std::string("{'descr': '<U2") + '\0' + "9', 'fortran_order': False, 'shape': (1,), }";
    for (const C& c : {C{"{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", true}, C{shape_nul, false},
                       C{descr_nul, false}}) {
        // Eight floats are more than a shape of 3 needs, so if the NUL ended the number the read
        // would succeed; the refusal comes from the token, not from missing data.
        const std::vector<uint8_t> b = npy(c.dict, f32_bytes({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f}));
        NpyHeader h;
        uint64_t off = 0;
        EXPECT_EQ(parse_npy_header(b.data(), b.size(), h, off), c.ok) << c.dict.size();
        EXPECT_EQ(read_f32(b.data(), b.size()).size(), c.ok ? 3u : 0u);
    }
}

// A string member is bounded by its element count before anything is
// reserved: each element costs a string object however short its text.
TEST(NpyStrings, ElementCountIsBounded) {
    for (uint64_t n : {kNpyMaxStringElements, kNpyMaxStringElements + 1}) {
        const std::string dict =
            "{'descr': '<U1', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
        // Four bytes per element are really there in both rounds, so the longer one is refused for
        // its count and not for missing data.
        std::vector<uint8_t> data(4 * n, 0);
        data[0] = 'a';
        const std::vector<uint8_t> b = npy(dict, data);
        const std::vector<std::string> s = read_strings(b.data(), b.size());
        if (n <= kNpyMaxStringElements) {
            ASSERT_EQ(s.size(), n);
            EXPECT_EQ(s[0], "a");
            // An element of NUL characters alone is an empty string, not an absent one.
            EXPECT_EQ(s[1], "");
        } else {
            EXPECT_TRUE(s.empty());
        }
    }
}
