// The tavik-printer-sim program: started like the run script starts it,
// driven through its sockets, stopped with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/unit/sim_printer/PrinterLink.h"

// The test's own environment, handed to the spawned program.
extern char** environ;

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(PrinterProgram, ServesTheDeviceAndControlSocketUntilTerminated) {
  test::ScopedSysroot root;
  const std::vector<std::string> program = test::programCommand("sim/printer/tavik-printer-sim");
  std::vector<std::string> args = program;
  // Hopper 3 and ribbon 77 are read back from the state below.
  for (const char* a : {"--time-scale", "0.01", "--hopper", "3", "--ribbon", "77"}) args.push_back(a);
  std::vector<char*> argv;
  // argv points into the strings of args, which must live until the spawn, and it ends with the
  // null that posix_spawnp expects.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  const std::string ctl = root.path("/sim/printer.ctl");
  // The program starts asynchronously; an answer on the control socket shows it is ready, waited
  // for up to 10 s.
  ASSERT_TRUE(test::waitFor([&] { return !sim::controlRequest(ctl, "state").empty(); }, 10s));
  std::string state = sim::controlRequest(ctl, "state");
  EXPECT_NE(state.find("\"hopper\":3"), std::string::npos) << state;
  EXPECT_NE(state.find("\"ribbonRemaining\":77"), std::string::npos) << state;
  EXPECT_NE(state.find("\"plugged\":true"), std::string::npos) << state;

  test::PrinterLink link;
  ASSERT_EQ(link.open(), 0);
  link.send({0x40, 0x01, 0x00});
  ASSERT_TRUE(link.waitIdle());
  EXPECT_NE(link.wordA() & sim::word_a::kCardInside, 0u);
  // rfind(prefix, 0) == 0 is a prefix test: the card taken in is number 1.
  EXPECT_EQ(sim::controlRequest(ctl, "card").rfind("OK {\"number\":1,", 0), 0u);

  // A person sends a print image from the shell and gets the card back.
  link.send({0x40, 0x02, 0x00});
  ASSERT_TRUE(link.waitIdle());
  std::vector<uint8_t> y(8 * 4, 200);
  auto image = test::encodePrn(0x80, 8, 4, {{prn::kPanelY, y}});
  const std::string file = root.root() + "/card.prn";
  ASSERT_TRUE(test::writeFile(file, std::string(image.begin(), image.end())));
  // A second run of the program with --send delivers the file to the running one; its reply names
  // card 2 because card 1 was already taken in and ejected.
  FILE* p = ::popen((test::shellLine(program) + " --root " + root.root() + " --send " + file).c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p) != nullptr) out += line;
  // pclose gives the client's wait status; 0 means it exited with status 0.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out.rfind("OK {\"card\":2,\"side\":\"front\"", 0), 0u) << out;
  EXPECT_TRUE(test::waitFor(
      [&] { return test::fileExists(root.path("/sim/printer/cards/card-0002-front.png")); }));

  // SIGTERM must end the program with exit status 0, not kill it by the signal.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string transcript = test::readFile(root.path("/sim/printer/transcript.log"));
  // arg is 0x4000500E plus 3 * 0x10000 for the three-byte frame, and in is the frame in hex.
  EXPECT_NE(transcript.find("CMD_WRITE          arg=0x4003500E in=400100 result=3 errno=0 out=400100 frame=card-in"), std::string::npos) << transcript;
  // Shutting down removes the device node.
  EXPECT_FALSE(test::fileExists(root.path("/dev/usblp0")));
}

}  // namespace
}  // namespace tavik
