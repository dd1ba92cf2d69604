/*
 * Tests for the PRN print image reader, in three layers. The run-length decoder turns one line's
 * code into plane bytes. planesToSamples turns twelve bit planes back into 8-bit samples.
 * decodePrnImage checks a whole image's header, sections and per-line checks. Test images come
 * from test::encodePrn, which codes lines as literal runs only, so the hand-written codes here are
 * what exercise repeat runs. Refusal tests feed bad input and expect false, plus a message in
 * error.
 */
#include "protocol/PrnDecoder.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/unit/protocol/PrnTestImage.h"

namespace tavik {
namespace {

using prn::decodePrnImage;
using prn::decodeRunLength;
using prn::PrnImage;

struct RunCase {
  std::vector<uint8_t> code;
  std::string plain;
};

// A control byte below 0x80 repeats the next byte that many times, and one with the top bit set
// copies the low seven bits' count of literal bytes. So 04 41 81 42 is four A then one B. The last
// case gives 127 + 3 = 130 A.
TEST(PrnRunLength, DecodesTheEncodersExamples) {
  const RunCase cases[] = {
      {{0x04, 0x41, 0x81, 0x42}, "AAAAB"},
      {{0x82, 0x41, 0x42, 0x04, 0x43}, "ABCCCC"},
      {{0x83, 0x41, 0x42, 0x42}, "ABB"},
      {{0x02, 0x42}, "BB"},
      {{0x7F, 0x41, 0x03, 0x41}, std::string(130, 'A')},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    size_t used = 0;
    // The expected length is the plain text's length. used must come back as the whole code, so
    // the decoder reads exactly one line and stops.
    ASSERT_TRUE(decodeRunLength(c.code.data(), c.code.size(), c.plain.size(), &out, &used));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
    EXPECT_EQ(used, c.code.size());
  }
}

// Every case decodes against a 4-byte line, so a code is refused whether it overshoots,
// undershoots or runs out of input.
TEST(PrnRunLength, RefusesBrokenCode) {
  const std::vector<std::vector<uint8_t>> broken = {
      {0x05, 0x41},              // run passes the line
      {0x83, 0x41, 0x42},        // literal cut short
      {0x00, 0x41},              // empty run
      {0x02},                    // repeat without its byte
      {0x02, 0x41},              // ends early
  };
  for (const auto& code : broken) {
    std::vector<uint8_t> out;
    size_t used = 0;
    EXPECT_FALSE(decodeRunLength(code.data(), code.size(), 4, &out, &used));
  }
}

// Values sit at both sides of each multiple of 32, where the thermometer level changes. For
// example, 100 has top 100 >> 5 = 3, so planes 4 to 6 are set. Its low five bits 00100 set plane 9
// only.
TEST(PrnPlanes, ThermometerAndLowBitsGiveTheSampleBack) {
  const std::vector<uint8_t> values = {0, 1, 31, 32, 100, 127, 128, 200, 223, 224, 250, 255};
  const uint16_t w = static_cast<uint16_t>(values.size());
  auto image = test::encodePrn(0x80, w, 1, {{prn::kPanelK, values}});
  PrnImage decoded;
  std::string error;
  ASSERT_TRUE(decodePrnImage(image.data(), image.size(), &decoded, &error)) << error;
  ASSERT_EQ(decoded.panels.size(), 1u);
  EXPECT_EQ(decoded.panels[0].samples, values);
}

TEST(PrnPlanes, WhiteLineOfTheFullPageIsAllZero) {
  // 636 pixels: 80 groups x 12 planes = 960 zero bytes as 7F 00 x 7 + 47 00.
  std::vector<uint8_t> code;
  for (int i = 0; i < 7; ++i) code.insert(code.end(), {0x7F, 0x00});
  code.insert(code.end(), {0x47, 0x00});
  std::vector<uint8_t> planes;
  size_t used = 0;
  ASSERT_TRUE(decodeRunLength(code.data(), code.size(), 960, &planes, &used));
  // The 0xEE fill shows that planesToSamples writes every one of the 636 samples and does not just
  // leave zeros in place.
  std::vector<uint8_t> samples(636, 0xEE);
  ASSERT_TRUE(prn::planesToSamples(planes.data(), 636, samples.data()));
  EXPECT_EQ(samples, std::vector<uint8_t>(636, 0));
}

// The plain reading, pixel by pixel and plane by plane.
bool referenceSamples(const uint8_t* planes, uint32_t width, uint8_t* samples) {
  // Each plane holds (width + 7) / 8 bytes, with pixel x at bit 7 - x % 8 of byte x / 8. The seven
  // thermometer planes must be set only from plane 7 - top upward, and planes 7 to 11 give the low
  // five bits, most significant first.
  const size_t groups = (width + 7) / 8;
  for (uint32_t x = 0; x < width; ++x) {
    auto bit = [&](int plane) { return (planes[plane * groups + x / 8] >> (7 - x % 8)) & 1; };
    int top = 0;
    for (int l = 0; l < 7; ++l) top += bit(l);
    for (int l = 0; l < 7; ++l) {
      // A set plane below the run, or a gap inside it, means no sample could have produced these
      // planes, so the whole line is refused.
      if (bit(l) != (l >= 7 - top ? 1 : 0)) return false;
    }
    int low = 0;
    for (int l = 7; l < 12; ++l) low = (low << 1) | bit(l);
    samples[x] = static_cast<uint8_t>((top << 5) | low);
  }
  return true;
}

TEST(PrnPlanes, TheFastReadingAgreesWithThePlainOneOnFixedSeedInput) {
  std::mt19937 random(2026);
  int valid = 0;
  for (int round = 0; round < 4000; ++round) {
    const uint32_t width = 1 + random() % 40;
    const size_t groups = (width + 7) / 8;
    std::vector<uint8_t> samples(width);
    for (auto& v : samples) v = static_cast<uint8_t>(random());
    std::vector<uint8_t> planes(12 * groups, 0);
    // Planes are built the same way encodePrn builds them, so the even rounds are always valid
    // input.
    for (uint32_t x = 0; x < width; ++x) {
      const int top = samples[x] >> 5;
      for (int l = 0; l < 12; ++l) {
        const bool set = l < 7 ? l >= 7 - top : ((samples[x] >> (11 - l)) & 1) != 0;
        if (set) planes[l * groups + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    // Half the rounds: bits flipped at random, also past the width.
    if (round % 2) planes[random() % planes.size()] ^= static_cast<uint8_t>(1 << (random() % 8));
    // Both outputs start as 0xEE so that a sample either reader leaves unwritten shows up as a
    // mismatch.
    std::vector<uint8_t> fast(width, 0xEE), plain(width, 0xEE);
    const bool fastOk = prn::planesToSamples(planes.data(), width, fast.data());
    const bool plainOk = referenceSamples(planes.data(), width, plain.data());
    ASSERT_EQ(fastOk, plainOk) << "round " << round;
    if (plainOk) {
      ASSERT_EQ(fast, plain) << "round " << round;
      ++valid;
    }
  }
  // The 2000 even rounds are all valid, so more than 2000 means at least some flipped rounds still
  // decode, for example when the flip lands in padding past the width.
  EXPECT_GT(valid, 2000);
}

TEST(PrnPlanes, OutOfOrderThermometerIsRefused) {
  std::vector<uint8_t> planes(12, 0);
  planes[0] = 0x80;  // plane 0 alone: no sample sets it without planes 1 to 6
  uint8_t sample = 0;
  EXPECT_FALSE(prn::planesToSamples(planes.data(), 1, &sample));
}

TEST(PrnImageDecode, HeaderFieldsSideAndLamination) {
  struct Case {
    uint8_t flags;
    const char* side;
    const char* lamination;
  };
  // Going by this table, front is 0x80 and back is 0x01. Top and bottom lamination swap bits
  // between sides: front top adds 0x20, but back top adds 0x10.
  const Case cases[] = {{0x80, "front", "none"}, {0xA0, "front", "top"},
                        {0x90, "front", "bottom"}, {0xB0, "front", "both"},
                        {0x01, "back", "none"},  {0x11, "back", "top"},
                        {0x21, "back", "bottom"}, {0x31, "back", "both"}};
  for (const auto& c : cases) {
    auto image = test::encodePrn(c.flags, 3, 2, {{prn::kPanelO, std::vector<uint8_t>(6, 255)}});
    PrnImage decoded;
    std::string error;
    ASSERT_TRUE(decodePrnImage(image.data(), image.size(), &decoded, &error)) << error;
    EXPECT_EQ(decoded.sideName(), c.side);
    EXPECT_EQ(decoded.lamination(), c.lamination) << int(c.flags);
    EXPECT_EQ(decoded.width, 3);
    EXPECT_EQ(decoded.height, 2);
    EXPECT_EQ(decoded.panelFlags, prn::kPanelO);
  }
}

// In encodePrn's layout the magic is at 0, the total length at 4 to 7 and the width at 18 to 19.
// The first section's panel id is at 20 and its data length at 24 to 27, and the first line's sum
// starts at 28.
TEST(PrnImageDecode, MalformedImagesAreRefused) {
  const std::vector<uint8_t> good =
      test::encodePrn(0x80, 9, 2, {{prn::kPanelY, std::vector<uint8_t>(18, 77)}});
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  cases.push_back({"short header", std::vector<uint8_t>(good.begin(), good.begin() + 12)});
  auto magic = good;
  magic[1] = 'X';
  cases.push_back({"magic", magic});
  auto length = good;
  length[4] ^= 1;
  cases.push_back({"length field", length});
  auto width = good;
  width[18] = width[19] = 0;
  cases.push_back({"zero width", width});
  auto id = good;
  id[20] = 0x03;
  cases.push_back({"panel id", id});
  auto sum = good;
  sum[28] ^= 1;
  cases.push_back({"line sum", sum});
  auto section = good;
  section[27] = 0x7F;
  cases.push_back({"section length", section});
  auto cut = good;
  cut.pop_back();  // one byte short
  // This 9x2 image is 20 + 8 + 2 x 53 = 134 bytes, so the low length byte alone can restate the
  // total. The header then agrees with the size, and only the section data is short.
  cut[4] = static_cast<uint8_t>(cut.size());
  cases.push_back({"cut data", cut});
  auto twice = test::encodePrn(0x80, 9, 2,
                               {{prn::kPanelY, std::vector<uint8_t>(18, 1)},
                                {prn::kPanelY, std::vector<uint8_t>(18, 1)}});
  cases.push_back({"panel twice", twice});
  for (const auto& [name, bytes] : cases) {
    PrnImage decoded;
    std::string error;
    EXPECT_FALSE(decodePrnImage(bytes.data(), bytes.size(), &decoded, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  PrnImage decoded;
  std::string error;
  // The unedited image must decode, so each failure above comes from its one edit.
  EXPECT_TRUE(decodePrnImage(good.data(), good.size(), &decoded, &error)) << error;
}

}  // namespace
}  // namespace tavik
