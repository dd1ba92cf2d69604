// The OCP shell of the running firmware: exact bytes over TCP, the login
// dialogue, a real telnet client in a pseudo-terminal, TLS with openssl
// s_client, and a card composed by commands compared panel by panel with
// the same page rendered here.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "base/HexText.h"
#include "protocol/PrnDecoder.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "sim/printer/CardWriter.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextConnection.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kNegotiation = "\xFF\xFD\x01\xFF\xFD\x21\xFF\xFB\x01\xFF\xFB\x03";
const std::string kWelcome = "Welcome to OCP(Open Card Print) Server [Ver. 0.2]\r\n";
const std::string kPrompt = "TAVIK TC-D200> ";

FirmwareOptions ocpOn(int echo, int login, int ssl = 0) {
  FirmwareOptions o;
  OcpConfig c = defaultOcpConfig();
  c.enabled = 1;
  c.echo = echo;
  c.login = login;
  c.ssl = ssl;
  o.ocp = c;
  return o;
}

using Connection = TextConnection;

// The line that will end the newest OCP session so far: its OCP_CONNECTED
// line (the highest session number) with OCP_CLOSED in place of the event.
// Empty when no session has connected. The harness's own check that the
// port accepts is a session too, so a bare "OCP_CLOSED" may be that one's.
std::string closingLineOfNewestSession(const std::string& log) {
  // Each line: "<time> - [%08d][%15s] OCP_CONNECTED".
  const std::string connected = "] OCP_CONNECTED";
  std::string newest;
  long newestNumber = -1;
  for (size_t at = log.find(connected); at != std::string::npos;
       at = log.find(connected, at + 1)) {
    size_t lineStart = log.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    size_t tag = log.find(" - [", lineStart);
    if (tag == std::string::npos || tag > at) continue;
    tag += 3;
    long number = std::strtol(log.c_str() + tag + 1, nullptr, 10);
    if (number > newestNumber) {
      newestNumber = number;
      newest = log.substr(tag, at - tag) + "] OCP_CLOSED";
    }
  }
  return newest;
}

TEST(Ocp, ExactBytesOfASession) {
  FirmwareProcess fw(ocpOn(1, 0));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Connection c;
  ASSERT_TRUE(c.connect(fw.address(), 23));
  EXPECT_EQ(c.readUntil("OCP> "), kNegotiation + kWelcome + "OCP> ");
  const std::string closed = closingLineOfNewestSession(fw.log());
  ASSERT_NE(closed, "") << fw.log();
  // The client's answer to the negotiation is not input.
  ASSERT_TRUE(c.send("\xFF\xFC\x01\xFF\xFE\x21\xFF\xFD\x01\xFF\xFD\x03"));
  ASSERT_TRUE(c.send("GetStatus\r\n"));
  EXPECT_EQ(c.readUntil("OCP> "), "GetStatus\r\n80000344 - Device is not opened\r\nOCP> ");
  ASSERT_TRUE(c.send("OpenDevice\r\n"));
  EXPECT_EQ(c.readUntil(kPrompt), "OpenDevice\r\n00000000 - Success\r\n" + kPrompt);
  // Editing: a bell on an empty line, an arrow key ignored, a typo erased.
  ASSERT_TRUE(c.send("\x08"));
  EXPECT_EQ(c.readUntil("\x07"), "\x07");
  ASSERT_TRUE(
      c.send("GetIX\x1B[D\x08"
             "D\r\n"));
  EXPECT_EQ(c.readUntil(kPrompt),
            "GetIX\x08\x1B[KD\r\nTAVIK TC-D200\r\n00000000 - Success\r\n" + kPrompt);
  ASSERT_TRUE(c.send("help Print\r\n"));
  EXPECT_EQ(
      c.readUntil(kPrompt),
      "help Print\r\nNAME:\r\n    Print  -  print a page\r\nSYNOPSIS:\r\n    Print [NOWAIT]\r\n"
      "DESCRIPTION:\r\n    NOWAIT      Do not wait end of print\r\n" +
          kPrompt);
  ASSERT_TRUE(c.send("exit\r\n"));
  std::string extra;
  EXPECT_TRUE(c.waitClosed(&extra));
  EXPECT_EQ(extra, "");  // no echo, no reply for the exit line
  // The session ended and released the printer. The connection closes a
  // moment before the session's end runs, so its own closing line is the
  // sign that it ended.
  EXPECT_TRUE(fw.waitForLog(closed)) << closed << "\n" << fw.log();
  Connection d;
  ASSERT_TRUE(d.connect(fw.address(), 23));
  d.readUntil("OCP> ");
  ASSERT_TRUE(d.send("IsOpenDevice\r\n"));
  EXPECT_EQ(d.readUntil("OCP> "), "IsOpenDevice\r\nNO\r\n00000000 - Success\r\nOCP> ")
      << fw.log();
}

TEST(Ocp, LoginDialogueOverTheNetwork) {
  FirmwareProcess fw(ocpOn(0, 1));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Connection c;
  ASSERT_TRUE(c.connect(fw.address(), 23));
  EXPECT_EQ(c.readUntil("login: "), kWelcome + "login: ");
  ASSERT_TRUE(c.send("admin\r\n"));
  EXPECT_EQ(c.readUntil("password: "), "password: ");
  auto sent = Clock::now();
  ASSERT_TRUE(c.send("wrong\r\n"));
  EXPECT_EQ(c.readUntil("login: "), "Login incorrect\r\nlogin: ");
  // The refusal comes after the 2 s delay, never before.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1900));
  ASSERT_TRUE(c.send("admin\r\npelun\r\n"));
  EXPECT_EQ(c.readUntil("OCP> "), "password: OCP> ");
  ASSERT_TRUE(c.send("IsOpenDevice\r\n"));
  EXPECT_EQ(c.readUntil("OCP> "), "NO\r\n00000000 - Success\r\nOCP> ");
}

TEST(Ocp, TheServiceRunsOnlyWhenEnabledAndStopsWithTheProgram) {
  {
    FirmwareProcess fw;  // OCP disabled
    std::string error;
    ASSERT_TRUE(fw.start(&error)) << error;
    Connection c;
    EXPECT_FALSE(c.connect(fw.address(), 23));
  }
  FirmwareProcess fw(ocpOn(1, 0));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Connection c;
  ASSERT_TRUE(c.connect(fw.address(), 23));
  c.readUntil("OCP> ");
  ASSERT_TRUE(c.send("OpenDevice\r\n"));
  c.readUntil(kPrompt);
  EXPECT_EQ(fw.stopServer(), 0);  // an open session does not hold the stop up
  std::string extra;
  EXPECT_TRUE(c.waitClosed(&extra));
}

// Reads the pseudo-terminal until `text` has appeared (or the limit).
bool readPty(int fd, const std::string& text, std::string* seen, int limitMs = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (seen->find(text) == std::string::npos) {
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen->append(buffer, size_t(n));
  }
  return true;
}

TEST(Ocp, ARealTelnetClientSwitchesToCharacterModeEchoesAndEdits) {
  FirmwareProcess fw(ocpOn(1, 0));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("telnet", "telnet", fw.address().c_str(), "23", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  ASSERT_TRUE(readPty(master, "OCP> ", &seen)) << seen;
  EXPECT_NE(seen.find("Welcome to OCP(Open Card Print) Server [Ver. 0.2]"), std::string::npos);
  // Character mode: each key goes out at once and the module echoes it;
  // its backspace answer (BS, erase to end of line) reaches the screen.
  seen.clear();
  ASSERT_EQ(::write(master, "IsOpenDevicX", 12), 12);
  ASSERT_TRUE(readPty(master, "IsOpenDevicX", &seen)) << seen;
  ASSERT_EQ(::write(master, "\x08", 1), 1);
  ASSERT_TRUE(readPty(master, "\x08\x1B[K", &seen)) << seen;
  ASSERT_EQ(::write(master, "e\r", 2), 2);
  ASSERT_TRUE(readPty(master, "OCP> ", &seen)) << seen;
  EXPECT_NE(seen.find("NO\r"), std::string::npos) << seen;
  EXPECT_NE(seen.find("00000000 - Success"), std::string::npos) << seen;
  // The typo never reached the command: a wrong word would be refused.
  EXPECT_EQ(seen.find("80000344"), std::string::npos) << seen;
  ASSERT_EQ(::write(master, "exit\r", 5), 5);
  readPty(master, "Connection closed", &seen);
  int status = 0;
  EXPECT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }))
      << "telnet did not end when the module closed";
  ::close(master);
}

TEST(Ocp, TlsClientReachesTheShell) {
  FirmwareProcess fw(ocpOn(0, 0, 1));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  std::string command =
      "printf 'IsOpenDevice\\r\\nexit\\r\\n' | timeout 60 openssl s_client -connect " +
      fw.address() + ":23 -tls1 -cipher 'ADH-AES128-SHA:@SECLEVEL=0' -ign_eof 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char data[4096];
  size_t n;
  while ((n = std::fread(data, 1, sizeof data, pipe)) > 0) out.append(data, n);
  ::pclose(pipe);
  EXPECT_NE(out.find("Cipher is ADH-AES128-SHA"), std::string::npos) << out;
  EXPECT_NE(out.find(kWelcome + "OCP> NO\r\n00000000 - Success\r\nOCP> "), std::string::npos)
      << out;
}

// ---- a composed card ----

std::string hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    out += tavik::hex::encode(std::string_view(&c, 1));
    if (out.size() % 65 == 64) out += "\r\n";  // line breaks are ignored
  }
  return out;
}

std::string testImage() {
  std::string pgm = "P5\n16 16\n255\n";
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) pgm.push_back(char((x * 16 + y * 5) & 0xFF));
  return pgm;
}

TEST(Ocp, ACardComposedByCommandsPrintsLikeThePageRenderedDirectly) {
  FirmwareProcess fw(ocpOn(0, 0));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string image = testImage();
  Connection c;
  ASSERT_TRUE(c.connect(fw.address(), 23));
  c.readUntil("OCP> ");
  const std::string ok = "00000000 - Success\r\n" + kPrompt;
  const char* lines[] = {
      "InitPage LANDSCAPE",
      "SetPage DITHER DIFFUSION",
      "DrawRectangle COLOR 0 0 1011 150 160 90 40 FILLED",
      "DrawText COLOR 40 40 980 130 255 255 255 default LEFT 24 \"TAVIK ID CARD\"",
      "DrawImage COLOR 40 190 320 470 255 255 255 BEST logo.pgm",
      "DrawText RESIN 360 200 990 270 0 0 0 default CENTER 16 \"Jane Doe\"",
      "DrawBarcode RESIN 360 390 990 580 255 255 255 CODE128 CENTER 10 0012345",
      "DrawCircle FLUORESCENT 700 20 980 140 0 0 0 6",
      "DrawLine FLUORESCENT 0 610 1011 610 0 0 0 12",
  };
  ASSERT_TRUE(c.send("OpenDevice\r\n"));
  ASSERT_EQ(c.readUntil(kPrompt), ok);
  ASSERT_TRUE(c.send("UploadImage logo.pgm\r\n" + hex(image) + ".\r\n"));
  ASSERT_EQ(c.readUntil(kPrompt), ok);
  // The store lists the upload. With a 32-bit ino_t and off_t (armhf without
  // 64-bit file offsets) readdir fails on a large file system's directory
  // cookies and the listing comes back empty.
  ASSERT_TRUE(c.send("ListImage\r\n"));
  char entry[64];
  std::snprintf(entry, sizeof entry, "%8zu  logo.pgm\r\n1 Files\r\n", image.size());
  ASSERT_EQ(c.readUntil(kPrompt), entry + ok);
  for (const char* line : lines) {
    ASSERT_TRUE(c.send(std::string(line) + "\r\n"));
    ASSERT_EQ(c.readUntil(kPrompt), ok) << line;
  }
  ASSERT_TRUE(c.send("Print\r\n"));
  ASSERT_EQ(c.readUntil(kPrompt, 60000), ok);

  // The same page, rendered here.
  PrintPagePtr page(PageCreate());
  ASSERT_EQ(PageInit(page.get(), kOrientationLandscape, PageRibbonCode(0), PageRibbonType(0)), 1);
  page->oemdev.dwDocDither = kDitherDiffusion;
  std::string logo = fw.root() + "/logo.pgm";
  ASSERT_TRUE(writeFile(logo, image));
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelColor, 0, 0, 1011, 150, 160, 90, 40, 0, 1), 1);
  ASSERT_EQ(PageDrawText(page.get(), kPanelColor, 40, 40, 980, 130, 255, 255, 255, "default",
                         kAlignLeft, 24, "EUC-KR", "TAVIK ID CARD"),
            1);
  ASSERT_EQ(
      PageDrawImage(page.get(), kPanelColor, 40, 190, 320, 470, 255, 255, 255, kScaleBest, logo),
      1);
  ASSERT_EQ(PageDrawText(page.get(), kPanelResin, 360, 200, 990, 270, 0, 0, 0, "default",
                         kAlignCenter, 16, "EUC-KR", "Jane Doe"),
            1);
  ASSERT_EQ(PageDrawBarcode(page.get(), kPanelResin, 360, 390, 990, 580, 255, 255, 255, "CODE128",
                            kAlignCenter, 10, "0012345", -1, 0),
            1);
  ASSERT_EQ(PageDrawCircle(page.get(), kPanelFluorescent, 700, 20, 980, 140, 0, 0, 0, 6, 0), 1);
  ASSERT_EQ(PageDrawLine(page.get(), kPanelFluorescent, 0, 610, 1011, 610, 0, 0, 0, 12), 1);
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> prn;
  ASSERT_EQ(PagePrnBytes(page.get(), &prn), 1);
  prn::PrnImage expected;
  ASSERT_TRUE(prn::decodePrnImage(prn.data(), prn.size(), &expected, &error)) << error;
  std::string expectedDir = fw.root() + "/expected";
  ASSERT_EQ(::mkdir(expectedDir.c_str(), 0755), 0);
  ASSERT_TRUE(sim::writeCardFiles(expectedDir, "card", expected, ""));

  // Panel by panel against what the virtual printer printed.
  std::string cards = fw.path("/sim/printer/cards/");
  ASSERT_TRUE(
      waitFor([&] { return fileExists(cards + "card-0001-front.png"); }, std::chrono::seconds(30)));
  ASSERT_GE(expected.panels.size(), 4u);
  for (const prn::PrnPanel& p : expected.panels) {
    cv::Mat want = cv::imread(expectedDir + "/card-" + p.name + ".png", cv::IMREAD_UNCHANGED);
    cv::Mat got = cv::imread(cards + "card-0001-front-" + p.name + ".png", cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(want.empty()) << p.name;
    ASSERT_FALSE(got.empty()) << p.name;
    ASSERT_EQ(want.size(), got.size()) << p.name;
    EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0) << "panel " << p.name;
  }
}

// The share of dark pixels (every channel below 100) in a rectangle of the
// printed card as a person sees it.
double darkShare(const cv::Mat& card, int sx, int sy, int ex, int ey) {
  cv::Rect area = cv::Rect(sx, sy, ex - sx, ey - sy) & cv::Rect(0, 0, card.cols, card.rows);
  if (area.area() == 0) return 0.0;
  int dark = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      const cv::Vec3b& p = card.at<cv::Vec3b>(y, x);
      if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++dark;
    }
  return double(dark) / double(area.area());
}

// Who pipes the example in: a socket that keeps its sending side open until
// the module closes, or the README's nc command, as it is and with -N
// (which shuts the sending side down at the end of the file).
enum class ScriptClient { kSocket, kNc };

struct ExampleCase {
  const char* name;
  ScriptClient client;
  const char* ncOptions;
};
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

class ExampleScript : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleScript, PrintsACardWithEveryObjectAndAnswersEveryLine) {
  FirmwareProcess fw(ocpOn(1, 0));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string file = std::string(TAVIK_SOURCE_TREE) + "/ocp/examples/card.ocp";
  const std::string script = readFile(file);
  ASSERT_FALSE(script.empty());
  std::string out;
  if (GetParam().client == ScriptClient::kSocket) {
    Connection c;
    ASSERT_TRUE(c.connect(fw.address(), 23));
    c.readUntil("OCP> ");
    ASSERT_TRUE(c.send(script));
    EXPECT_TRUE(c.waitClosed(&out, 60000));  // ends with exit
  } else {
    std::string command =
        std::string("timeout 60 nc ") + GetParam().ncOptions + fw.address() + " 23 < " + file;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char data[4096];
    size_t n;
    while ((n = std::fread(data, 1, sizeof data, pipe)) > 0) out.append(data, n);
    EXPECT_EQ(::pclose(pipe), 0) << "nc did not end when the module closed";
  }
  EXPECT_NE(out.find("GetStatus\r\n0x"), std::string::npos) << out;
  size_t successes = 0;
  for (size_t at = out.find("00000000 - Success"); at != std::string::npos;
       at = out.find("00000000 - Success", at + 1))
    ++successes;
  EXPECT_EQ(successes, 13u) << out;
  // CloseDevice, the last line before exit, was answered.
  EXPECT_NE(out.find("CloseDevice\r\n00000000 - Success\r\nOCP> "), std::string::npos) << out;
  const std::string png = fw.path("/sim/printer/cards/card-0001-front.png");
  ASSERT_TRUE(waitFor([&] { return fileExists(png); }, std::chrono::seconds(30)));
  cv::Mat card;
  ASSERT_TRUE(waitFor([&] { return !(card = cv::imread(png, cv::IMREAD_COLOR)).empty(); }));
  // The barcode's area (DrawBarcode RESIN 360 390 990 580) shows its bars.
  EXPECT_GT(darkShare(card, 360, 390, 990, 580), 0.1) << png;
  // The resin text above it is there too.
  EXPECT_GT(darkShare(card, 360, 200, 990, 350), 0.01) << png;
}

INSTANTIATE_TEST_SUITE_P(Clients, ExampleScript,
                         ::testing::Values(ExampleCase{"socket", ScriptClient::kSocket, ""},
                                           ExampleCase{"nc", ScriptClient::kNc, ""},
                                           ExampleCase{"nc_N", ScriptClient::kNc, "-N "}),
                         [](const ::testing::TestParamInfo<ExampleCase>& info) { return info.param.name; });

// A client that sends its line and ends its sending side at once (plain:
// shutdown; TLS: close_notify) still reads: its answer comes, then the close.
TEST(Ocp, AClientThatEndsItsSendingSideStillGetsItsAnswer) {
  for (int ssl : {0, 1}) {
    SCOPED_TRACE(ssl ? "tls" : "plain");
    FirmwareProcess fw(ocpOn(0, 0, ssl));
    std::string error;
    ASSERT_TRUE(fw.start(&error)) << error;
    client::TvnpConnection c;  // bytes as they are, over TCP or TLS
    ASSERT_EQ(c.connect(fw.address(), 23, ssl != 0), 0) << c.error();
    ASSERT_EQ(c.sendAll(reinterpret_cast<const uint8_t*>("IsOpenDevice\r\n"), 14), 0);
    c.finishSending();
    const std::string want = kWelcome + "OCP> NO\r\n00000000 - Success\r\nOCP> ";
    std::string got(want.size(), '\0');
    ASSERT_EQ(c.readExact(reinterpret_cast<uint8_t*>(got.data()), got.size()), 0) << c.error();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(c.waitClosed(5000));
  }
}

}  // namespace
}  // namespace tavik::test
