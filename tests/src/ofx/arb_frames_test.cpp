/*
 * These tests pin the behaviour of two layers: the base64 coder, and the text format that stores
 * values keyed by frame time, with its lookup, erase and cached-read helpers. A value travels from
 * map to headed text through pack, back through unpack, and out by time through value_at. Most
 * cases build their own map or text, but the cached lookup keeps state between calls, so its test
 * clears that first.
 */
#include "src/ofx/arb_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace af = hostweave::ofx_arb_frames;
using hostweave::ofx::arb_base64_decode;
using hostweave::ofx::arb_base64_encode;

namespace {
std::string decode_text(const std::string& s) {
  auto v = arb_base64_decode(s);
  return std::string(v.begin(), v.end());
}
}  // namespace

TEST(ArbBase64, KnownAnswers) {
  struct Case {
    const char* text;
    const char* b64;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"foobar", "Zm9vYmFy"}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(arb_base64_encode(c.text, std::strlen(c.text)), c.b64) << c.text;
    EXPECT_EQ(decode_text(c.b64), c.text) << c.b64;
  }
}

TEST(ArbBase64, DecodeStopsAtBadGroups) {
  // Four characters give three bytes, and one or two padding signs drop that to two or one.
  EXPECT_EQ(arb_base64_decode("QUJD").size(), 3u);
  EXPECT_EQ(arb_base64_decode("QUI=").size(), 2u);
  EXPECT_EQ(arb_base64_decode("QQ==").size(), 1u);
  // Three characters never form a whole group, and a character outside the alphabet spoils its
  // group, so neither text yields a byte.
  EXPECT_TRUE(arb_base64_decode("QUJ").empty());
  EXPECT_TRUE(arb_base64_decode("Q*JD").empty());
  // A bad group after a good one keeps the bytes decoded so far.
  EXPECT_EQ(decode_text("QUJD*QQQ"), "ABC");
  // Trailing characters beyond the last whole group are ignored.
  EXPECT_EQ(decode_text("QUJDQQ"), "ABC");
}

TEST(ArbBase64, RoundTripsEveryByteAndLength) {
  std::vector<uint8_t> bytes(3328);
  // Since 37 is odd, each run of 256 indices yields every byte value once; 3328 bytes are 13 such
  // runs.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // The lengths cover each remainder modulo 3: 255 needs no padding, while 3328 leaves one byte
  // over and takes two padding signs.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(255), size_t(3328)}) {
    const std::string text = arb_base64_encode(bytes.data(), n);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    const auto back = arb_base64_decode(text);
    ASSERT_EQ(back.size(), n);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
  }
  EXPECT_EQ(arb_base64_encode(bytes.data(), 3328).size(), 4440u);
}

TEST(ArbFrames, EmptyMapPacksToHeader) {
  EXPECT_EQ(af::pack({}), "HWF1\n");
  EXPECT_TRUE(af::unpack("HWF1\n").empty());
  EXPECT_TRUE(af::unpack("").empty());
  EXPECT_EQ(af::value_at(af::unpack("HWF1\n"), 3.0), "");
}

TEST(ArbFrames, UnheadedTextIsOneTimelessRecord) {
  auto m = af::unpack("QUJD");
  ASSERT_EQ(m.size(), 1u);
  // The key lies far below any real frame, so the record precedes every lookup time used here.
  EXPECT_EQ(m.begin()->first, -1e300);
  EXPECT_EQ(af::value_at(m, -5), "QUJD");
  EXPECT_EQ(af::value_at(m, 1e9), "QUJD");
  m[5.0] = "QQ==";
  EXPECT_EQ(af::pack(m), "HWF1\n-1.0000000000000001e+300 QUJD\n5 QQ==\n");
  // Short texts and near-miss headers are timeless too.
  EXPECT_EQ(af::unpack("HWF").begin()->second, "HWF");
  EXPECT_EQ(af::unpack("HWF2\n1 A").begin()->first, -1e300);
}

TEST(ArbFrames, BadLinesAreSkippedAndLaterLinesWin) {
  // One line has no number and one has no space after it; both are dropped, while the second line
  // for 10 replaces the first.
  const auto m = af::unpack("HWF1\n10 AAAA\nx BBBB\n12CCCC\n10 DDDD\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(10.0), "DDDD");
}

TEST(ArbFrames, NonFiniteKeysAreNeverInserted) {
  // A nan key would break the map's ordering, and 1e999 overflows to infinity when parsed.
  const auto m = af::unpack("HWF1\nnan AAAA\ninf BBBB\n-inf CCCC\n1e999 DDDD\n3 EEEE\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(3.0), "EEEE");
}

TEST(ArbFrames, LinesWithoutNewlineAndEmptyValues) {
  const auto m = af::unpack("HWF1\n1 \n2 QQ==");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(1.0), "");
  EXPECT_EQ(m.at(2.0), "QQ==");
}

TEST(ArbFrames, PackUnpackRoundTripsExactKeys) {
  af::TimeMap m;
  m[0.1] = "a";
  m[12.0] = "b";
  m[12.0000001] = "c";
  m[-3.5] = "d";
  m[1.0 / 3.0] = "e";
  EXPECT_EQ(af::unpack(af::pack(m)), m);
}

TEST(ArbFrames, LookupRule) {
  const af::TimeMap m{{12.0, "r12"}, {20.0, "r20"}};
  struct Case {
    double t;
    const char* want;
  } cases[] = {{11.9999995, "r12"}, {11.99, "r12"}, {15, "r12"}, {25, "r20"}, {20, "r20"}, {19.9999995, "r20"}};
  for (const auto& c : cases) EXPECT_EQ(af::value_at(m, c.t), c.want) << c.t;

  const af::TimeMap close{{12.0, "first"}, {12.0000001, "second"}};
  // Both keys lie within the tolerance of 12.0, and the later one wins.
  EXPECT_EQ(af::value_at(close, 12.0), "second");
  EXPECT_EQ(af::value_at(close, 11.9), "first");
}

TEST(ArbFrames, EraseSpanIsInclusive) {
  af::TimeMap m{{2.0, "a"}, {2.5, "b"}, {3.0, "c"}, {5.5, "d"}, {5.6, "e"}};
  EXPECT_EQ(af::erase_span(m, 2.5, 5.5), 3u);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(af::erase_span(m, 10, 20), 0u);
}

TEST(ArbFrames, CachedLookupFollowsChangedText) {
  hostweave::ofx::arb_frames_cache_clear();
  const std::string a = af::pack({{1.0, "one"}, {5.0, "five"}});
  EXPECT_EQ(hostweave::ofx::arb_frames_value_at("vez_data", a, 3), "one");
  // Same name, new text: an answer taken from the parse of the earlier text would be wrong here.
  const std::string b = af::pack({{1.0, "uno"}, {5.0, "cinco"}});
  EXPECT_EQ(hostweave::ofx::arb_frames_value_at("vez_data", b, 6), "cinco");
  EXPECT_EQ(hostweave::ofx::arb_frames_value_at("vez_data", a, 1), "one");
  EXPECT_EQ(hostweave::ofx::arb_frames_value_at("other", "", 1), "");
}

// The smaller argument wins, except that a zero second argument leaves the first unchanged.
TEST(ArbFrames, RequiredSizeOfARecord) {
  using hostweave::ofx::arb_required_size;
  EXPECT_EQ(arb_required_size(100, 0), 100u);    // no declared size: the reader's
  EXPECT_EQ(arb_required_size(100, 64), 64u);    // reader asks for more than the record
  EXPECT_EQ(arb_required_size(16, 64), 16u);     // reader wants only a prefix
}
