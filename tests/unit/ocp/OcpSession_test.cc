// The session: greeting, login dialogue, command line, uploads, the end.
#include <unistd.h>

#include "config/UserAccounts.h"
#include "base/HexText.h"
#include "ocp/OcpFiles.h"
#include "printer/PrinterApi.h"
#include "tests/unit/ocp/OcpFixture.h"

namespace tavik::test {
namespace {

// Bytes sent ahead of the welcome when echo is on; compared byte for byte and not interpreted
// here.
const std::string kNegotiation = "\xFF\xFD\x01\xFF\xFD\x21\xFF\xFB\x01\xFF\xFB\x03";
const std::string kWelcome = "Welcome to OCP(Open Card Print) Server [Ver. 0.2]\r\n";

using Session = OcpFixture;

// One pair of echo and login settings and the exact greeting they must produce.
struct GreetingCase {
  int echo, login;
  std::string greeting;
};

TEST_F(Session, GreetingFollowsEchoAndLoginSettings) {
  const GreetingCase cases[] = {
      {1, 0, kNegotiation + kWelcome + "OCP> "},
      {1, 1, kNegotiation + kWelcome + "login: "},
      {0, 0, kWelcome + "OCP> "},
      {0, 1, kWelcome + "login: "},
  };
  for (const GreetingCase& c : cases) {
    ocp.echo = c.echo;
    ocp.login = c.login;
    // The settings are written again before each connect; the session is then destroyed before its
    // port so the next case starts on a new module.
    startModule();
    std::string greeting;
    auto s = connect(&greeting);
    EXPECT_EQ(greeting, c.greeting) << c.echo << c.login;
    s.reset();
    port_.reset();
  }
  // The client address is right-aligned in a 15-character field: 7 spaces plus the 8 characters of
  // 10.0.0.9.
  EXPECT_NE(logText().find("][       10.0.0.9] OCP_CONNECTED"), std::string::npos) << logText();
  EXPECT_NE(logText().find("][       10.0.0.9] OCP_CLOSED"), std::string::npos);
}

TEST_F(Session, TheClientsNegotiationAnswerIsNotInput) {
  ocp.echo = 1;
  auto s = connect();
  // With echo on, the client's negotiation answer is consumed silently and the state stays
  // kConnected until a real line arrives; the next reply shows the line echoed before its output.
  EXPECT_EQ(send(*s, "\xFF\xFC\x01\xFF\xFE\x21"), "");
  EXPECT_EQ(s->state(), OcpSession::kConnected);
  EXPECT_EQ(send(*s, "IsOpenDevice\r\n"), "IsOpenDevice\r\nNO\r\n00000000 - Success\r\nOCP> ");
  EXPECT_EQ(s->state(), OcpSession::kCommandMode);
  // Typing that arrives together with the answer is kept.
  auto t = connect();
  // Negotiation bytes and a typed line in one chunk: only the negotiation part is swallowed, and
  // the line after it runs.
  EXPECT_EQ(send(*t, "\xFF\xFC\x01\xFF\xFA\x21\x01\xFF\xF0IsOpenDevice\r\n"),
            "IsOpenDevice\r\nNO\r\n00000000 - Success\r\nOCP> ");
}

struct LoginStep {
  std::string input;
  std::string reply;
  // Compared with the change in the clock's recorded sleep total around the step.
  int64_t delayMs;  // the login delay this step costs
  OcpSession::State state;
};

struct LoginCase {
  const char* why;
  std::vector<LoginStep> steps;
};

// Echo is on, so the user name comes back but the password does not; the reply to a password line
// begins with just CR LF.
TEST_F(Session, LoginDialogue) {
  ocp.echo = 1;
  ocp.login = 1;
  // One character under 64 and already too long: the name is echoed and login is asked again at
  // once, with no password prompt and no delay.
  const std::string longName(63, 'u');
  const LoginCase cases[] = {
      {"right password",
       {{"admin\r\n", "admin\r\npassword: ", 0, OcpSession::kAskPassword},
        {"pelun\r\n", "\r\nOCP> ", 0, OcpSession::kCommandMode}}},
      {"wrong password waits 2 s and asks again",
       {{"admin\r\n", "admin\r\npassword: ", 0, OcpSession::kAskPassword},
        {"nope\r\n", "\r\nLogin incorrect\r\nlogin: ", 2000, OcpSession::kAskUser}}},
      {"unknown user",
       {{"ghost\r\n", "ghost\r\npassword: ", 0, OcpSession::kAskPassword},
        {"pelun\r\n", "\r\nLogin incorrect\r\nlogin: ", 2000, OcpSession::kAskUser}}},
      {"empty user name asks again at once",
       {{"\r\n", "\r\nlogin: ", 0, OcpSession::kAskUser}}},
      {"user name of 63 characters is refused",
       {{longName + "\r\n", longName + "\r\nlogin: ", 0, OcpSession::kAskUser}}},
      {"empty password waits without a message",
       {{"admin\r\n", "admin\r\npassword: ", 0, OcpSession::kAskPassword},
        {"\r\n", "\r\nlogin: ", 2000, OcpSession::kAskUser}}},
      {"no limit on attempts",
       {{"admin\r\nx\r\n", "admin\r\npassword: \r\nLogin incorrect\r\nlogin: ", 2000,
         OcpSession::kAskUser},
        {"admin\r\nx\r\n", "admin\r\npassword: \r\nLogin incorrect\r\nlogin: ", 2000,
         OcpSession::kAskUser},
        {"admin\r\npelun\r\n", "admin\r\npassword: \r\nOCP> ", 0, OcpSession::kCommandMode}}},
  };
  // One module serves every case, and each case opens a fresh session so it starts at the login
  // prompt.
  startModule();
  for (const LoginCase& c : cases) {
    auto s = connect();
    for (const LoginStep& step : c.steps) {
      // The fixture's clock records sleeps of a second or more instead of blocking, so this
      // difference is exactly the delay a step cost: 2000 ms for every refused password, including
      // an empty one, and 0 for an empty user name.
      int64_t before = clock_.sleptMs();
      EXPECT_EQ(send(*s, step.input), step.reply) << c.why;
      EXPECT_EQ(clock_.sleptMs() - before, step.delayMs) << c.why;
      EXPECT_EQ(s->state(), step.state) << c.why;
    }
  }
}

TEST_F(Session, WithLoginOffCommandsWorkAtOnce) {
  auto s = connect();
  // The fixture's default echo of 0 and login off give a bare answer with no echoed line.
  EXPECT_EQ(send(*s, "IsOpenDevice\r\n"), "NO\r\n00000000 - Success\r\nOCP> ");
}

struct LineCase {
  const char* why;
  std::string input;
  std::string reply;
};

TEST_F(Session, CommandLines) {
  // Far beyond the line buffer; the whole line is refused, and its tail is not taken as a further
  // command.
  const std::string tooLong = "GetID " + std::string(9000, 'x') + "\r\n";
  std::string manyArgs = "GetID";
  // GetID plus 31 arguments makes 32 words on the line.
  for (int i = 0; i < 31; ++i) manyArgs += " a";
  const LineCase cases[] = {
      {"blank line: just the prompt", "   \t \r\n", "OCP> "},
      {"empty line: just the prompt", "\r\n", "OCP> "},
      {"help has no result line", "help GetID\r\n",
       "NAME:\r\n    GetID  -  Get printer ID\r\nSYNOPSIS:\r\n    GetID\r\nOCP> "},
      {"line beyond the buffer is refused whole",
       tooLong, "80000341 - Invalid number of arguments\r\nOCP> "},
      {"32 arguments are refused", manyArgs + "\r\n",
       "80000341 - Invalid number of arguments\r\nOCP> "},
      {"two lines in one chunk", "IsOpenDevice\r\nIsOpenDevice\n",
       "NO\r\n00000000 - Success\r\nOCP> NO\r\n00000000 - Success\r\nOCP> "},
      {"a line split over chunks is answered once it ends", "IsOpen", ""},
  };
  for (const LineCase& c : cases) {
    auto s = connect();
    // A chunk without a line end is held; the following CR LF ends the buffered "IsOpen", which
    // runs as a command and fails with 80000344 because the device is closed, while every other
    // case answers that empty line with the prompt alone. A bare LF also ends a line, as the
    // two-lines case shows.
    EXPECT_EQ(send(*s, c.input), c.reply) << c.why;
    // The session goes on.
    EXPECT_EQ(send(*s, "\r\n"),
              c.reply.empty() ? "80000344 - Device is not opened\r\nOCP> " : "OCP> ")
        << c.why;
  }
}

TEST_F(Session, ExitAndQuitCloseWithoutAReply) {
  ocp.echo = 1;
  const LineCase cases[] = {
      {"exit alone", "exit\r\n", "<closed>"},
      {"any case, any arguments", "QUIT now\r\n", "<closed>"},
      {"the rest of the chunk is not read", "Exit\r\nIsOpenDevice\r\n", "<closed>"},
      {"lines before it keep their answers", "IsOpenDevice\r\nexit\r\n",
       "IsOpenDevice\r\nNO\r\n00000000 - Success\r\nOCP> <closed>"},
  };
  for (const LineCase& c : cases) {
    auto s = connect();
    // Exit and quit produce no output of their own; send appends "<closed>" because the state is
    // kClosing, and anything after them in the chunk is dropped.
    EXPECT_EQ(send(*s, c.input), c.reply) << c.why;
    EXPECT_EQ(s->state(), OcpSession::kClosing);
  }
  auto s = connect();
  // An empty chunk means the peer closed: receive returns null.
  EXPECT_EQ(send(*s, ""), "<closed>");  // the client closed
}

// A paste of thousands of commands with long answers: the answer to that
// one chunk is cut at a line end and marked; every command still runs, and
// the prompt that follows is the one for the state they left.
TEST_F(Session, AChunksAnswerIsCutAtALineEndAndMarked) {
  std::string paste;
  while (paste.size() < 64 * 1024) paste += "help\r\n";
  paste += "OpenDevice\r\n";
  auto s = connect();
  // Each help line writes the whole overview, so the answer to this one chunk far exceeds
  // kReplyLimit; all lines still run, including the final OpenDevice.
  const std::string reply = send(*s, paste);
  const std::string tail = std::string(OcpSession::kReplyCut) + "TAVIK TC-D200> ";
  ASSERT_GE(reply.size(), tail.size());
  // The kept part may not exceed kReplyLimit, and the cut falls at a line end, so at most one
  // partial line's worth is lost; the GT check bounds how much is dropped.
  EXPECT_LE(reply.size(), OcpSession::kReplyLimit + tail.size());
  EXPECT_GT(reply.size(), OcpSession::kReplyLimit / 2);
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
  const std::string kept = reply.substr(0, reply.size() - tail.size());
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_EQ(kept.find(OcpSession::kReplyCut), std::string::npos);
  // Only this one chunk's answer was cut; the session keeps no overflow state and answers the next
  // chunk whole.
  EXPECT_TRUE(s->deviceOpen());  // the last line ran
  // The next chunk is answered whole.
  EXPECT_EQ(send(*s, "IsOpenDevice\r\n"), "YES\r\n00000000 - Success\r\nTAVIK TC-D200> ");
}

TEST_F(Session, PromptShowsThePrinterWhileTheDeviceIsOpen) {
  auto s = openSession();
  // The prompt goes back to OCP> once the device is closed.
  EXPECT_EQ(send(*s, "CloseDevice\r\n"), "00000000 - Success\r\nOCP> ");
}

// ---- uploads ----

std::string hex(const std::string& bytes) { return hex::encode(bytes); }

struct UploadCase {
  const char* why;
  std::vector<std::string> chunks;  // after "UploadFont f.ttf\r\n"
  std::vector<std::string> replies;
  std::string file;                 // content stored; "<none>": no file
};

TEST_F(Session, UploadDecoding) {
  const std::string done = "00000000 - Success\r\nTAVIK TC-D200> ";
  const std::string noDisk = "80000349 - Not enough disk space\r\nTAVIK TC-D200> ";
  const UploadCase cases[] = {
      {"plain", {"41424344.\r\n"}, {done}, "ABCD"},
      {"spaces and line breaks are ignored", {"41 42\r\n43\t44\r\n.\r\n"}, {done}, "ABCD"},
      {"odd final digit dropped", {"4142434.\r\n"}, {done}, "ABC"},
      {"over several chunks", {"4142", "\r\n4344", ".\r\n"}, {"", "", done}, "ABCD"},
      {"a lone terminator writes nothing", {".\r\n"}, {noDisk}, "<none>"},
      {"the rest of the terminator's line is dropped, later lines run",
       {"4142. ignored\r\nIsOpenDevice\r\n"}, {done + "YES\r\n" + done}, "AB"},
      {"a terminator without a line end", {"4142."}, {done}, "AB"},
  };
  for (const UploadCase& c : cases) {
    auto s = openSession();
    // Removed first so a file left by the previous case cannot satisfy this case's check.
    unlink(root_.path("/flash/ocp/fonts/f.ttf").c_str());
    // The upload command answers nothing: the session switches to upload mode, and later chunks
    // are hex data until a '.'.
    EXPECT_EQ(send(*s, "UploadFont f.ttf\r\n"), "") << c.why;
    EXPECT_EQ(s->uploadMode(), OcpSession::kUploadFont);
    for (size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(send(*s, c.chunks[i]), c.replies[i]) << c.why << " chunk " << i;
    EXPECT_EQ(s->uploadMode(), OcpSession::kUploadNone) << c.why;
    std::string path = root_.path("/flash/ocp/fonts/f.ttf");
    EXPECT_EQ(fileExists(path) ? readFile(path) : "<none>", c.file) << c.why;
  }
}

TEST_F(Session, UploadOfTwoMegabytesIsRefusedAndTheSessionGoesOn) {
  auto s = openSession();
  EXPECT_EQ(send(*s, "UploadImage big.bmp\r\n"), "");
  const std::string chunk(256 * 1024, 'a');
  // 8 × 256 KiB of hex text is 2 MiB; the chunks are taken silently and the refusal comes only
  // with the terminator.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(send(*s, chunk), "");  // 2 MiB of text
  // The refusal is 80000348, no file is left, and the line after the terminator still runs.
  EXPECT_EQ(send(*s, ".\r\nIsOpenDevice\r\n"),
            "80000348 - Not enough memory space\r\nTAVIK TC-D200> YES\r\n00000000 - Success\r\n"
            "TAVIK TC-D200> ");
  EXPECT_FALSE(fileExists(root_.path("/flash/ocp/images/big.bmp")));
  // Just below the limit fits.
  EXPECT_EQ(send(*s, "UploadImage big.bmp\r\n"), "");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(send(*s, chunk), "");
  EXPECT_EQ(send(*s, std::string(256 * 1024 - 1, 'a') + "."),
            "00000000 - Success\r\nTAVIK TC-D200> ");
  // 7 × 262144 + 262143 = 2097151 digits; the unpaired last digit is dropped, leaving 1048575
  // bytes, one under 1 MiB.
  EXPECT_EQ(readFile(root_.path("/flash/ocp/images/big.bmp")).size(), 1024u * 1024 - 1);
}

TEST_F(Session, AFailedUploadWriteLeavesNoFile) {
  auto s = openSession();
  // /dev/full accepts the open and refuses the data: a write error.
  std::string dir = root_.path("/flash/ocp/fonts");
  // Opening the link succeeds but writing fails, so the error comes from the write step.
  ASSERT_EQ(symlink("/dev/full", (dir + "/full.ttf").c_str()), 0);
  EXPECT_EQ(send(*s, "UploadFont full.ttf\r\n00ff.\r\n"),
            "80000349 - Not enough disk space\r\nTAVIK TC-D200> ");
  // After the failed write, the name no longer exists in the fonts directory.
  EXPECT_FALSE(fileExists(dir + "/full.ttf"));
}

TEST_F(Session, DrawImageUploadUsesItsOwnTemporaryFileAndRemovesIt) {
  // A 2 x 2 grey image in PGM.
  const std::string pgm = std::string("P5\n2 2\n255\n") + std::string("\x10\x80\xF0\x40", 4);
  auto a = openSession();
  auto b = connect();
  EXPECT_EQ(send(*a, "InitPage LANDSCAPE\r\n"), "00000000 - Success\r\nTAVIK TC-D200> ");
  // DrawImage with its arguments also enters upload mode and answers nothing until the terminator.
  EXPECT_EQ(send(*a, "DrawImage RESIN 10 10 110 110 255 255 255 FULL\r\n"), "");
  // Only the first six bytes of the image are sent, so the upload stays open while the temporary
  // paths are compared.
  EXPECT_EQ(send(*a, hex(pgm.substr(0, 6)) + "\r\n"), "");
  // The temporary path depends on the session number, so two sessions uploading at once use
  // different files.
  std::string tmpA = root_.path(ocp::temporaryImagePath(a->sessionNumber()));
  std::string tmpB = root_.path(ocp::temporaryImagePath(b->sessionNumber()));
  EXPECT_NE(tmpA, tmpB);
  EXPECT_EQ(send(*a, hex(pgm.substr(6)) + ".\r\n"), "00000000 - Success\r\nTAVIK TC-D200> ");
  // The temporary file is gone once the drawing finishes.
  EXPECT_FALSE(fileExists(tmpA));
  // Drawn on the colour panel whatever the panel word said.
  cv::Mat* color = PageGetPanel(a->page(), kPanelColor);
  ASSERT_NE(color, nullptr);
  // The pixel at (20, 20) lies inside the 10..110 rectangle and must no longer be white.
  EXPECT_NE(color->at<cv::Vec3b>(20, 20), cv::Vec3b(255, 255, 255));
  cv::Mat* resin = PageGetPanel(a->page(), kPanelResin);
  // The resin panel stays entirely at 255 even though the command named RESIN.
  EXPECT_EQ(cv::countNonZero(*resin != 255), 0);
  // Bad image data: drawing fails, the file is still removed.
  EXPECT_EQ(send(*a, "DrawImage COLOR 0 0 10 10 0 0 0 BEST\r\n0102.\r\n"),
            "80000347 - Error on drawing an object\r\nTAVIK TC-D200> ");
  EXPECT_FALSE(fileExists(tmpA));
}

// ---- the end of a session ----

struct EndCase {
  const char* why;
  int ejectOnClose;
  bool open;
  bool ejected;
};

TEST_F(Session, EndEjectsACardLeftInsideWhenSetAndReleasesThePrinter) {
  const EndCase cases[] = {
      {"eject on close", 1, true, true},
      {"eject off", 0, true, false},
      {"device not open: nothing", 1, false, false},
  };
  for (const EndCase& c : cases) {
    // Each case writes its own eject setting and starts a new module before connecting.
    ocp.eject_on_close = c.ejectOnClose;
    startModule();
    auto s = connect();
    if (c.open) {
      EXPECT_EQ(send(*s, "OpenDevice\r\nCardIn\r\n"),
                "00000000 - Success\r\nTAVIK TC-D200> 00000000 - Success\r\nTAVIK TC-D200> ");
    } else {
      // Without OpenDevice, the simulator is given a card directly, so a card is inside while the
      // session never held the printer.
      printer_->model().placeCard(sim::CardPosition::kPrint);
    }
    ASSERT_TRUE(printer_->model().cardInside().has_value()) << c.why;
    // end ejects only when eject_on_close is set and the device is open; in all cases the
    // printer's owner is 0 afterwards.
    s->end();
    EXPECT_EQ(!printer_->model().cardInside().has_value(), c.ejected) << c.why;
    EXPECT_EQ(port_->owner(), 0) << c.why;
    s.reset();
    // The card and port are reset so the next case starts with an empty printer and a new module.
    printer_->model().placeCard(sim::CardPosition::kNone);
    port_.reset();
  }
}

}  // namespace
}  // namespace tavik::test
