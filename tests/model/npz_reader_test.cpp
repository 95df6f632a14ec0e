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
#include "tests/model/model_test_util.h"

using namespace kx2;

namespace {

// ---- byte builders ----

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A .npy member: version 1 header with the given dictionary text.
std::vector<uint8_t> npy(const std::string& dict, const std::vector<uint8_t>& data, int major = 1) {
    std::vector<uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
    if (major == 1) put16(b, static_cast<uint32_t>(dict.size()));
    else put32(b, static_cast<uint32_t>(dict.size()));
    b.insert(b.end(), dict.begin(), dict.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& in) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, in.size()) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct Member {
    std::string name;
    std::vector<uint8_t> stored;   // bytes as they sit in the file
    uint16_t method = 0;
    uint32_t uncompressed = 0;
};

Member stored_member(const std::string& name, const std::vector<uint8_t>& bytes) {
    return {name, bytes, 0, static_cast<uint32_t>(bytes.size())};
}
Member deflated_member(const std::string& name, const std::vector<uint8_t>& bytes) {
    return {name, deflate_raw(bytes), 8, static_cast<uint32_t>(bytes.size())};
}

std::vector<uint8_t> zip(const std::vector<Member>& members, size_t comment = 0) {
    std::vector<uint8_t> b;
    std::vector<uint32_t> offsets;
    for (const Member& m : members) {
        offsets.push_back(static_cast<uint32_t>(b.size()));
        put32(b, 0x04034B50u);
        put16(b, 20);
        put16(b, 0);
        put16(b, m.method);
        put32(b, 0);
        put32(b, 0);  // crc: never checked
        put32(b, static_cast<uint32_t>(m.stored.size()));
        put32(b, m.uncompressed);
        put16(b, static_cast<uint32_t>(m.name.size()));
        put16(b, 0);
        b.insert(b.end(), m.name.begin(), m.name.end());
        b.insert(b.end(), m.stored.begin(), m.stored.end());
    }
    const uint32_t dir = static_cast<uint32_t>(b.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        put32(b, 0x02014B50u);
        put16(b, 20);
        put16(b, 20);
        put16(b, 0);
        put16(b, m.method);
        put32(b, 0);
        put32(b, 0);
        put32(b, static_cast<uint32_t>(m.stored.size()));
        put32(b, m.uncompressed);
        put16(b, static_cast<uint32_t>(m.name.size()));
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put32(b, 0);
        put32(b, offsets[i]);
        b.insert(b.end(), m.name.begin(), m.name.end());
    }
    const uint32_t dir_size = static_cast<uint32_t>(b.size()) - dir;
    put32(b, 0x06054B50u);
    put16(b, 0);
    put16(b, 0);
    put16(b, static_cast<uint32_t>(members.size()));
    put16(b, static_cast<uint32_t>(members.size()));
    put32(b, dir_size);
    put32(b, dir);
    put16(b, static_cast<uint32_t>(comment));
    b.insert(b.end(), comment, 'c');
    return b;
}

std::string write_temp(const std::string& tag, const std::vector<uint8_t>& bytes) {
    std::string path = ::testing::TempDir() + "npz_" + tag + ".npz";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (bytes.size()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

const std::vector<uint8_t> kSmallF32 =
    npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", f32_bytes({1.f, 2.f, 3.f}));

}  // namespace

// ---- archives written by numpy ----

class NumpyCases : public ::testing::TestWithParam<const char*> {};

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
    EXPECT_EQ(read_f32(z.raw("fortran")), (std::vector<float>{0, 3, 1, 4, 2, 5}));

    // A 0-d array has no dimension and does not parse.
    EXPECT_TRUE(read_header(z.raw("scalar")).shape.empty());
    EXPECT_TRUE(z.doubles("scalar").empty());

    std::vector<std::string> names = read_strings(z.raw("names"));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "alpha");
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
                             return info.index == 0 ? std::string("compressed") : std::string("stored");
                         });

TEST(NpzReader, FirstOfTwinsAndNoFolderMatch) {
    Npz z;
    ASSERT_EQ(z.open(kx2test::fixture("npz_cases/twins.npz")), NpzStatus::ok);
    EXPECT_EQ(z.ints("x"), (std::vector<int32_t>{1, 2, 3}));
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
    EXPECT_EQ(z.open(write_temp("63", std::vector<uint8_t>(63, 1))), NpzStatus::empty);
    EXPECT_EQ(z.open(write_temp("64", std::vector<uint8_t>(64, 1))), NpzStatus::not_zip);
    EXPECT_FALSE(z.raw("anything"));
}

TEST(NpzReader, LongestCommentOpensLongerDoesNot) {
    Npz z;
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
    method12.method = 12;
    Member truncated = deflated_member("trunc.npy", kSmallF32);
    truncated.stored.resize(truncated.stored.size() / 2);
    Member too_long = deflated_member("long.npy", kSmallF32);
    too_long.uncompressed -= 4;
    Member too_short = deflated_member("short.npy", kSmallF32);
    too_short.uncompressed += 4;
    Member bomb = deflated_member("bomb.npy", kSmallF32);
    bomb.uncompressed = 200u * 1024u * 1024u;  // far beyond what the stream can hold
    Member good = deflated_member("good.npy", kSmallF32);
    Npz z;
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
    b[eocd + 16] = 0xFF;
    b[eocd + 17] = 0xFF;
    Npz z;
    EXPECT_EQ(z.open(write_temp("dir_out", b)), NpzStatus::not_zip);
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
    std::vector<uint8_t> b = npy(c.dict, std::vector<uint8_t>(64, 0));
    NpyHeader h;
    uint64_t off = 0;
    EXPECT_EQ(parse_npy_header(b.data(), b.size(), h, off), c.ok) << c.dict;
    EXPECT_EQ(off, 10 + std::strlen(c.dict));
    if (c.ok) {
        EXPECT_EQ(h.item_size, c.item_size);
        EXPECT_EQ(h.shape, c.shape);
    }
}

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
    EXPECT_FALSE(parse_npy_header(v2.data(), 11, h, off));  // version 2 needs 12 bytes
    std::vector<uint8_t> v1 = npy(dict, f32_bytes({4.f, 5.f, 6.f}));
    EXPECT_FALSE(parse_npy_header(v1.data(), 20, h, off));  // header runs past the bytes
    EXPECT_EQ(off, 10 + dict.size());
    EXPECT_TRUE(read_f32(v1.data(), v1.size() - 1).empty());  // data one byte short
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
        std::vector<uint8_t> data(4 * n, 0);
        data[0] = 'a';
        const std::vector<uint8_t> b = npy(dict, data);
        const std::vector<std::string> s = read_strings(b.data(), b.size());
        if (n <= kNpyMaxStringElements) {
            ASSERT_EQ(s.size(), n);
            EXPECT_EQ(s[0], "a");
            EXPECT_EQ(s[1], "");
        } else {
            EXPECT_TRUE(s.empty());
        }
    }
}
