// tavik-mkimage: makes a firmware image for `tavikctl admin upgrade` from a
// kernel or root file-system file, with the tag and the version text in the
// header's name field, so that nobody edits headers by hand.
//   tavik-mkimage os|fs VERSION INPUT OUTPUT
//   tavik-mkimage --show IMAGE
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/FirmwareImage.h"

namespace {

const char kUsage[] =
    "usage: tavik-mkimage os|fs VERSION INPUT OUTPUT   make an image (os: kernel for mtd3,\n"
    "                                                  fs: root file system for mtd4)\n"
    "       tavik-mkimage --show IMAGE                 print an image's version text\n";

bool readAll(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavik::fwimage;
  if (argc == 3 && std::string(argv[1]) == "--show") {
    std::vector<uint8_t> image;
    if (!readAll(argv[2], &image)) {
      std::fprintf(stderr, "tavik-mkimage: cannot read %s\n", argv[2]);
      return 1;
    }
    if (image.size() < kHeaderSize) {
      std::fprintf(stderr, "tavik-mkimage: %s is shorter than a 64-byte header\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", versionText(image.data(), image.size()).c_str());
    return 0;
  }
  Kind kind;
  if (argc != 5 || !parseKind(argv[1], &kind)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> payload, image;
  if (!readAll(argv[3], &payload)) {
    std::fprintf(stderr, "tavik-mkimage: cannot read %s\n", argv[3]);
    return 1;
  }
  std::string error;
  if (!makeImage(kind, argv[2], payload, uint32_t(std::time(nullptr)), &image, &error)) {
    std::fprintf(stderr, "tavik-mkimage: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavik-mkimage: cannot write %s\n", argv[4]);
    return 1;
  }
  std::printf("%s: \"%s\", %zu bytes (header 64, payload %zu)\n", argv[4],
              versionText(image.data(), image.size()).c_str(), image.size(), payload.size());
  return 0;
}
