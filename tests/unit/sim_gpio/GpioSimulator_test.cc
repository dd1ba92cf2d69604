/*
 * Drives GpioSimulator the way the firmware would, through ioctls on /dev/gpio made with
 * DeviceFile, and the way the tests would, through text lines on /sim/gpio.ctl. The tests cover
 * the init counter, LED changes recorded with the button-read count at each change, timestamps and
 * a log file, button presses, releases and scripted sequences, the copy kept of a 48-byte setup
 * block, error numbers for bad requests, and refused control lines. The last test runs
 * tavik-gpio-sim as a child process and checks that it removes its files when terminated. The
 * fixture starts the simulator before opening the device, since the device file lives in the
 * simulator's root.
 */
#include "sim/gpio/GpioSimulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DeviceFile.h"
#include "sim/DeviceServer.h"
#include "tests/support/TestSupport.h"

namespace tavik::sim {
namespace {

class GpioSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpio_.start(root_.root()));
    ASSERT_EQ(dev_.open("/dev/gpio", O_RDWR), 0);
  }
  std::string control(const std::string& line) {
    return controlRequest(root_.path("/sim/gpio.ctl"), line);
  }
  // The button ioctl returns the level: 1 while released, 0 while held.
  int button() { return dev_.ioctl(GpioSimulator::kButton); }

  test::ScopedSysroot root_;
  GpioSimulator gpio_;
  platform::DeviceFile dev_;
};

TEST_F(GpioSimTest, InitIsCounted) {
  EXPECT_EQ(dev_.ioctl(GpioSimulator::kInit), 0);
  EXPECT_EQ(gpio_.initCount(), 1u);
  EXPECT_NE(control("state").find("init=1"), std::string::npos);
}

TEST_F(GpioSimTest, LedChangesAreRecordedInOrder) {
  EXPECT_EQ(button(), 1);
  EXPECT_EQ(dev_.ioctl(GpioSimulator::kLedA), 0);
  EXPECT_EQ(button(), 1);
  EXPECT_EQ(button(), 1);
  EXPECT_EQ(dev_.ioctl(GpioSimulator::kLedB), 0);
  // Each change records how many button reads had happened before it: 1 before A, 3 before B.
  std::vector<GpioSimulator::LedChange> leds = gpio_.ledHistory();
  ASSERT_EQ(leds.size(), 2u);
  EXPECT_EQ(leds[0].request, GpioSimulator::kLedA);
  EXPECT_EQ(leds[0].buttonReads, 1u);
  EXPECT_EQ(leds[1].request, GpioSimulator::kLedB);
  EXPECT_EQ(leds[1].buttonReads, 3u);
  EXPECT_GE(leds[1].timeMs, leds[0].timeMs);

  std::vector<std::string> log = test::readLines(root_.path("/sim/gpio.log"));
  ASSERT_EQ(log.size(), 2u);
  // Each log line holds the time in ms, the request in hex and the LED it set.
  EXPECT_EQ(log[0], std::to_string(leds[0].timeMs) + " 0x5506 led A");
  EXPECT_EQ(log[1], std::to_string(leds[1].timeMs) + " 0x5507 led B");

  std::string history = control("leds");
  // The leds answer writes each change as letter@time/reads, separated by spaces.
  EXPECT_EQ(history, "A@" + std::to_string(leds[0].timeMs) + "/1 B@" +
                         std::to_string(leds[1].timeMs) + "/3");
  EXPECT_EQ(control("clear"), "ok");
  // After clear, the empty history is reported as "none".
  EXPECT_EQ(control("leds"), "none");
}

TEST_F(GpioSimTest, ButtonFollowsPressAndRelease) {
  EXPECT_EQ(button(), 1);
  EXPECT_EQ(control("press"), "ok");
  EXPECT_EQ(button(), 0);
  EXPECT_EQ(button(), 0);
  EXPECT_NE(control("state").find("button=held"), std::string::npos);
  EXPECT_EQ(control("release"), "ok");
  EXPECT_EQ(button(), 1);
  // reads=4 counts every button read in this test, held and released alike.
  EXPECT_NE(control("state").find("button=released reads=4"), std::string::npos)
      << control("state");
}

TEST_F(GpioSimTest, ButtonScriptCountsReads) {
  EXPECT_EQ(control("hold 2"), "ok");
  EXPECT_EQ(control("free 1"), "ok");
  EXPECT_EQ(control("hold 1"), "ok");
  std::vector<int> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(button());
  // The script plays out in order: hold 2 gives 0,0; free 1 gives 1; hold 1 gives 0; after that
  // the steady released level gives 1,1.
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 0, 1, 1}));
  // After the script the steady state returns; a press clears a script.
  gpio_.scriptButton(false, 5);
  // A press discards the queued script of five free reads, so the next read is 0 rather than 1.
  gpio_.press();
  EXPECT_EQ(button(), 0);
}

TEST_F(GpioSimTest, SetupBlockIsRecordedAndHandedBack) {
  // Twelve 32-bit words make the 48-byte block the setup request expects.
  uint32_t words[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00400000, 0xC03F300F, 0x06FED22F};
  uint32_t copy[12];
  std::memcpy(copy, words, sizeof words);
  EXPECT_EQ(dev_.ioctl(GpioSimulator::kSetup, words, sizeof words), 0);
  // The ioctl must leave the caller's buffer unchanged.
  EXPECT_EQ(std::memcmp(words, copy, sizeof words), 0);
  std::vector<uint8_t> block = gpio_.setupBlock();
  ASSERT_EQ(block.size(), 48u);
  EXPECT_EQ(std::memcmp(block.data(), copy, 48), 0);
  EXPECT_EQ(gpio_.setupCount(), 1u);
  // The hex text follows the block's byte order: on a little-endian host, 0x00400000 is stored as
  // the bytes 00 00 40 00. Nine zero words give 72 zeros.
  EXPECT_EQ(control("setup"), std::string(72, '0') + "00004000" + "0f303fc0" + "2fd2fe06");
  EXPECT_NE(test::readFile(root_.path("/sim/gpio.log")).find(" 0x5541 setup 0000"),
            std::string::npos);
}

struct BadRequest {
  uint32_t request;
  size_t size;
  int error;
};

class GpioSimBadRequest : public GpioSimTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(GpioSimBadRequest, FailsLikeTheDriver) {
  std::vector<uint8_t> buffer(GetParam().size);
  errno = 0;
  EXPECT_EQ(dev_.ioctl(GetParam().request, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(errno, GetParam().error);
  // A refused request must not count as a setup.
  EXPECT_EQ(gpio_.setupCount(), 0u);
}

// A setup buffer of 0 bytes, or 47 bytes (one short of 48), gives EFAULT; request numbers the
// simulator does not know give ENOTTY.
INSTANTIATE_TEST_SUITE_P(Requests, GpioSimBadRequest,
                         ::testing::Values(BadRequest{GpioSimulator::kSetup, 0, EFAULT},
                                           BadRequest{GpioSimulator::kSetup, 47, EFAULT},
                                           BadRequest{0x5501, 0, ENOTTY},
                                           BadRequest{0x1234, 4, ENOTTY}),
                         [](const ::testing::TestParamInfo<BadRequest>& info) {
                           // Test names are built from the decimal request number and the size, so
                           // each case gets a distinct name.
                           return "Request" + std::to_string(info.param.request) + "Size" +
                                  std::to_string(info.param.size);
                         });

class GpioSimControl : public ::testing::TestWithParam<const char*> {};

TEST_P(GpioSimControl, RefusesMalformedLines) {
  // The simulator is never started here; control() is called directly, with no socket involved.
  GpioSimulator gpio;
  std::string answer = gpio.control(GetParam());
  EXPECT_EQ(answer.rfind("error", 0), 0u) << answer;
  EXPECT_EQ(gpio.buttonReads(), 0u);
  EXPECT_FALSE(gpio.buttonHeld());
}

// The lines cover an empty line, an unknown word, a missing count, a count that is not a number, a
// negative count, an extra argument, a count too large to accept, and arguments given to commands
// that take none.
INSTANTIATE_TEST_SUITE_P(Lines, GpioSimControl,
                         ::testing::Values("", "bogus", "hold", "hold x", "hold -1", "hold 1 2",
                                           "free 99999999999", "press now", "leds 1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The index is used for the name because the parameters hold spaces and
                           // an empty string.
                           return "Line" + std::to_string(info.index);
                         });

TEST(GpioSimProgram, ServesUntilTerminated) {
  test::ScopedSysroot root;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::string> program = test::programCommand("sim/gpio/tavik-gpio-sim");
    std::vector<char*> argv;
    for (auto& a : program) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::string ctl = root.path("/sim/gpio.ctl");
  // Waits until the child's control socket gives a non-empty answer, which shows the program is
  // serving.
  ASSERT_TRUE(test::waitFor([&] { return controlRequest(ctl, "state") != ""; }));
  EXPECT_EQ(controlRequest(ctl, "press"), "ok");
  {
    platform::DeviceFile dev;
    // The device is opened in its own block, so it is closed again before the child is terminated.
    ASSERT_EQ(dev.open("/dev/gpio", O_RDWR), 0);
    EXPECT_EQ(dev.ioctl(GpioSimulator::kButton), 0);
  }
  // SIGTERM must lead to exit status 0, with the device file and the control socket removed.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(test::fileExists(root.path("/dev/gpio")));
  EXPECT_FALSE(test::fileExists(ctl));
}

}  // namespace
}  // namespace tavik::sim
