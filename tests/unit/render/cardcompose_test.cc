// The sample-card tool, run as a person would run it.
#include "protocol/PrnDecoder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavik {
namespace {

// The tool's command words, made into one line for the shell.
std::string tool() { return test::shellLine(test::programCommand("tools/cardcompose/cardcompose")); }

// Runs the tool through the shell with all its output discarded, and returns its exit code, or -1
// when it did not exit normally, as on a signal.
int run(const std::string& args) {
  const int status = std::system((tool() + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A decode failure is recorded but the test goes on with whatever the decoder left in the image.
prn::PrnImage readPrn(const std::string& path) {
  const std::string text = test::readFile(path);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  prn::PrnImage image;
  std::string error;
  EXPECT_TRUE(prn::decodePrnImage(bytes.data(), bytes.size(), &image, &error)) << error;
  return image;
}

// With no description the tool draws its built-in sample: five panels on a 636 by 1012 image, and
// a preview with the two sizes swapped, 1012 columns by 636 rows.
TEST(CardCompose, BuiltInSampleGivesAYmckoPrintImageAndAPreview) {
  test::ScopedSysroot dir;
  ASSERT_EQ(run("-o " + dir.path("/card.prn") + " -p " + dir.path("/card.png")), 0);
  const prn::PrnImage image = readPrn(dir.path("/card.prn"));
  EXPECT_EQ(image.panelFlags, 0x1F);
  EXPECT_EQ(image.width, 636);
  EXPECT_EQ(image.height, 1012);
  ASSERT_EQ(image.panels.size(), 5u);
  const cv::Mat preview = cv::imread(dir.path("/card.png"));
  EXPECT_EQ(preview.cols, 1012);
  EXPECT_EQ(preview.rows, 636);
}

TEST(CardCompose, DescriptionFile) {
  test::ScopedSysroot dir;
  ASSERT_TRUE(test::writeFile(dir.path("/card.txt"),
                              "# black only\n"
                              "page PORTRAIT 4\n"
                              "set DITHER THRESHOLD\n"
                              "set MODE PARTIAL\n"
                              "rectangle RESIN 10 100 200 149 0 0 0 FILLED\n"));
  ASSERT_EQ(run("-d " + dir.path("/card.txt") + " -o " + dir.path("/card.prn") + " -p " +
                dir.path("/card.png")),
            0);
  const prn::PrnImage image = readPrn(dir.path("/card.prn"));
  ASSERT_EQ(image.panels.size(), 1u);
  EXPECT_EQ(image.panels[0].id, 0x08);
  EXPECT_EQ(image.panels[0].firstLine, 100);
  EXPECT_EQ(image.panels[0].lineCount, 50u);
}

// Exit status 1 marks a description that cannot be read or used; status 2 marks an unknown option.
TEST(CardCompose, BadDescriptionFails) {
  test::ScopedSysroot dir;
  ASSERT_TRUE(test::writeFile(dir.path("/bad.txt"), "page PORTRAIT 0\nrectangle OVERLAY 0 0 9 9 0 0 0 1\n"));
  EXPECT_EQ(run("-d " + dir.path("/bad.txt") + " -o " + dir.path("/x.prn")), 1);
  // A failed run leaves no print image behind.
  EXPECT_FALSE(test::fileExists(dir.path("/x.prn")));
  EXPECT_EQ(run("-d " + dir.path("/missing.txt")), 1);
  EXPECT_EQ(run("--bogus"), 2);
}

TEST(CardCompose, TheSamplePhotoFollowsNoLinkLeftInTmp) {
  test::ScopedSysroot dir;
  const std::string victim = dir.path("/victim.txt");
  ASSERT_TRUE(test::writeFile(victim, "precious"));
  std::vector<std::string> words = test::programCommand("tools/cardcompose/cardcompose");
  for (const std::string& w : {std::string("-o"), dir.path("/card.prn"), std::string("-p"), dir.path("/card.png")}) {
    words.push_back(w);
  }
  // Another user's link where the tool used to write its sample photo: a
  // name made of its process id, known before it starts.
  std::string link;
  // The child makes the link under its own process id, which execv keeps, so the name is the one
  // the tool will compute for itself.
  const pid_t pid = ::fork();
  if (pid == 0) {
    link = "/tmp/cardcompose-photo-" + std::to_string(::getpid()) + ".bmp";
    ::unlink(link.c_str());
    // Exit 126 tells a failed link apart from a failed exec, which exits 127.
    if (::symlink(victim.c_str(), link.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Only standard output is discarded; standard error still reaches the test's.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Waits for the tool; the link named after the child's id is then removed whether or not the
  // tool ran.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unlink(("/tmp/cardcompose-photo-" + std::to_string(pid) + ".bmp").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file behind the link must keep its content.
  EXPECT_EQ(test::readFile(victim), "precious");
}

}  // namespace
}  // namespace tavik
