// The module's application file system as scripts/fsimage.sh makes it from
// the firmware build (the armhf one under scripts/cross.sh): a "tavik-fs"
// upgrade image that the module takes from tavikctl, that lands in /dev/mtd4
// byte for byte, and whose squashfs unpacks to the programs, the boot script
// and the units with their modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

constexpr size_t kHeaderSize = 64;  // tavik-mkimage's header before the file system

int run(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  output->clear();
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(bytes.at(at + i));
  return v;
}

// "Machine:" of readelf -h, or the whole output when there is none.
std::string machineOf(const std::string& program) {
  std::string out;
  run("readelf -h " + shellLine({program}), &out);
  // "  Machine:                           ARM"
  const size_t at = out.find("Machine:");
  if (at == std::string::npos) return out;
  const size_t from = out.find_first_not_of(' ', at + 8);
  return from == std::string::npos ? "" : out.substr(from, out.find('\n', from) - from);
}

TEST(FsImage, TakenByTheModuleIntoMtd4AndUnpackedWithItsModes) {
  FirmwareProcess fw;
  std::string error, out;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string image = fw.path("/tmp/tavik-fs.img");
  const std::string version = "3.0.0-fs";
  ASSERT_EQ(run(shellLine({sourceDir() + "/scripts/fsimage.sh", firmwareDir(), version, image,
                           buildDir() + "/tools/fwimage/tavik-mkimage"}),
                &out),
            0)
      << out;
  // The base system's part: the libraries the programs name themselves.
  const std::string libraries = readFile(image + ".libraries");
  for (const char* soname : {"libc.so.6\n", "libssl.so.3\n", "libevent", "libpcsclite.so.1\n",
                             "libopencv_core.so.", "libzint.so."})
    EXPECT_NE(libraries.find(soname), std::string::npos) << soname << " not in\n" << libraries;
  // The image codecs, opened by their versioned name when the first image is drawn.
  const std::string codecs = "\nlibopencv_imgcodecs.so.";
  const size_t codecsAt = libraries.find(codecs);
  ASSERT_NE(codecsAt, std::string::npos) << libraries;
  const size_t soVersion = codecsAt + codecs.size();
  const size_t versionEnd = libraries.find_first_not_of("0123456789.", soVersion);
  const std::string opened = " (opened when first used)\n";
  ASSERT_NE(versionEnd, std::string::npos) << libraries;
  EXPECT_GT(versionEnd, soVersion) << libraries;
  EXPECT_EQ(libraries.substr(versionEnd, opened.size()), opened) << libraries;

  const std::string bytes = readFile(image);
  ASSERT_GT(bytes.size(), kHeaderSize);
  ASSERT_EQ(fw.tavikctl("--password pelun admin upgrade " + image, &out), 0) << out;
  ASSERT_EQ(fw.tavikctl("--password pelun admin versions", &out), 0) << out;
  EXPECT_NE(out.find("file system (mtd4)  tavik-fs " + version), std::string::npos) << out;

  // The flash holds the image byte for byte.
  const std::string flash = readFile(fw.path("/sim/mtd4.img"));
  ASSERT_GE(flash.size(), bytes.size());
  EXPECT_TRUE(flash.compare(0, bytes.size(), bytes) == 0) << "mtd4 differs from the image";

  // The file system read back from the flash unpacks.
  const uint32_t payload = bigEndian32(flash, 12);
  ASSERT_EQ(kHeaderSize + payload, bytes.size());
  const std::string fs = fw.path("/tmp/fs.squashfs"), tree = fw.path("/tmp/unpacked");
  ASSERT_TRUE(writeFile(fs, flash.substr(kHeaderSize, payload)));
  ASSERT_EQ(run(shellLine({"unsquashfs", "-no-progress", "-d", tree, fs}), &out), 0) << out;

  // Every file with its mode, all owned by root.
  std::map<std::string, unsigned> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    EXPECT_EQ(st.st_gid, 0u) << e.path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << e.path();
      continue;
    }
    files[std::filesystem::relative(e.path(), tree).string()] = st.st_mode & 07777;
  }
  std::string initScript;
  for (const auto& [path, mode] : files)
    if (path.size() >= 16 && path.compare(path.size() - 16, 16, "etc/init.d/tavik") == 0)
      initScript = path;
  ASSERT_FALSE(initScript.empty()) << "no boot script in the image";
  // The boot script runs the programs from where the image holds them.
  const std::string script = readFile(tree + "/" + initScript);
  const std::string sbinLine = "SBINDIR=${TAVIK_SBINDIR:-/";
  const size_t sbinAt = script.find(sbinLine);
  ASSERT_NE(sbinAt, std::string::npos) << script;
  const size_t sbinEnd = script.find('}', sbinAt + sbinLine.size());
  ASSERT_NE(sbinEnd, std::string::npos) << script;
  const std::string sbin = script.substr(sbinAt + sbinLine.size(), sbinEnd - sbinAt - sbinLine.size());
  const std::string units = std::filesystem::path(sbin).parent_path().string() + "/lib/systemd/system";
  const std::map<std::string, unsigned> expected = {
      {sbin + "/TavikServer", 0755u},           {sbin + "/ifsetup", 0755u},
      {initScript, 0755u},                      {units + "/tavik.service", 0644u},
      {units + "/tavik-ifsetup.service", 0644u}};
  EXPECT_EQ(files, expected);

  // The programs are the firmware build's, for its processor, stripped.
  for (const char* program : {"TavikServer", "ifsetup"}) {
    const std::string unpacked = tree + "/" + sbin + "/" + program;
    const std::string built = firmwareDir() + (std::string(program) == "ifsetup"
                                                   ? "/ifsetup/ifsetup"
                                                   : "/server/TavikServer");
    EXPECT_EQ(machineOf(unpacked), machineOf(built)) << program;
    ASSERT_EQ(run("readelf -S " + shellLine({unpacked}), &out), 0) << out;
    EXPECT_EQ(out.find(".symtab"), std::string::npos) << program << " is not stripped";
  }
}

}  // namespace
}  // namespace tavik::test
