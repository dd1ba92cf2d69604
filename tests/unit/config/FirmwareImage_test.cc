// Firmware images as tavik-mkimage makes them.
#include "config/FirmwareImage.h"

#include <gtest/gtest.h>

namespace tavik::fwimage {
namespace {

uint32_t bigEndian(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

TEST(FirmwareImage, Crc32IsTheIeeeOne) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(FirmwareImage, HeaderCarriesTagVersionSizesAndChecksums) {
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(makeImage(Kind::kKernel, "2.6.21", payload, 1234, &image, &error)) << error;
  ASSERT_EQ(image.size(), 69u);
  EXPECT_EQ(bigEndian(image, 0), 0x27051956u);
  EXPECT_EQ(bigEndian(image, 8), 1234u);
  EXPECT_EQ(bigEndian(image, 12), 5u);
  EXPECT_EQ(bigEndian(image, 24), crc32(payload.data(), payload.size()));
  std::vector<uint8_t> header(image.begin(), image.begin() + 64);
  uint32_t headerCrc = bigEndian(header, 4);
  header[4] = header[5] = header[6] = header[7] = 0;
  EXPECT_EQ(headerCrc, crc32(header.data(), header.size()));
  EXPECT_EQ(std::string(image.begin() + 32, image.begin() + 40), "tavik-os");
  EXPECT_EQ(versionText(image.data(), image.size()), "tavik-os 2.6.21");
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 64, image.end()), payload);
}

TEST(FirmwareImage, NamesMustFitTheField) {
  std::vector<uint8_t> image;
  std::string error;
  // "tavik-fs " and 23 characters fill all 32 bytes.
  EXPECT_TRUE(makeImage(Kind::kRootfs, std::string(23, 'v'), {}, 0, &image, &error));
  EXPECT_EQ(versionText(image.data(), image.size()), "tavik-fs " + std::string(23, 'v'));
  EXPECT_FALSE(makeImage(Kind::kRootfs, std::string(24, 'v'), {}, 0, &image, &error));
  EXPECT_NE(error.find("32-byte"), std::string::npos);
  EXPECT_EQ(versionText(image.data(), 63), "");
}

}  // namespace
}  // namespace tavik::fwimage
