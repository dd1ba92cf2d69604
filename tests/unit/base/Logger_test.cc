/*
 * Tests the Logger against a ScopedSysroot: the logger's numbered files, tavik.log.N, appear under
 * root.path("/var/log"). Each test builds the sysroot before the Logger, writes through log or
 * dump, and reads the files back with the TestSupport helpers. body() strips the
 * seconds.milliseconds stamp, so the checks compare only the text. The cases cover clean-up at
 * start, the line format, and rotation every 5000 lines with two files kept. They also cover the
 * level threshold, console mode, stamps beyond 32-bit seconds from a supplied clock, hex dumps and
 * empty dumps. The last ones cover lines lost or recovered when the files vanish, and lines
 * written from several threads.
 */
#include "base/Logger.h"
#include "platform/LogFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

// Path of numbered file index under the sysroot; for example, index 2 gives the sysroot's
// /var/log/tavik.log.2.
std::string logFile(const test::ScopedSysroot& root, int index) {
  return root.path("/var/log/tavik.log." + std::to_string(index));
}

// Digits from `at` on in `text`: how many.
size_t digitsAt(std::string_view text, size_t at) {
  // The unsigned char cast keeps isdigit defined for bytes above 0x7F. Example: digitsAt("0042.5",
  // 0) is 4 and digitsAt("x1", 0) is 0.
  size_t n = 0;
  while (at + n < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n]))) ++n;
  return n;
}

// The text of a line after its "%08ld.%03ld - " time stamp (eight or more
// digits, a dot, three digits, " - "); a marked copy of the line when the
// stamp is malformed.
std::string body(const std::string& line) {
  std::string_view text(line);
  const size_t seconds = digitsAt(text, 0);
  // The && chain keeps each substr in range: three digits after the dot guarantee that seconds + 4
  // is within the text, so the last substr never starts past its end.
  const bool ok = seconds >= 8 && text.substr(seconds, 1) == "." &&
                  digitsAt(text, seconds + 1) == 3 && text.substr(seconds + 4, 3) == " - ";
  // A marked copy instead of an empty string, so a failing EXPECT_EQ prints the whole offending
  // line.
  if (!ok) return "<bad stamp: " + line + ">";
  // Example: "00000012.345 - hi" has 8 seconds digits, the dot at 8, digits 9 to 11 and " - " at
  // 12 to 14, so the body starts at 8 + 7 = 15: "hi".
  return line.substr(seconds + 7);
}

// Constructing the Logger deletes only the numbered files: the unsuffixed tavik.log and the
// unrelated log stay, and the count starts at 0.
TEST(Logger, StartRemovesThePreviousRunsFiles) {
  test::ScopedSysroot root;
  for (int i : {0, 1, 7}) test::writeFile(logFile(root, i), "old\n");
  test::writeFile(root.path("/var/log/tavik.log"), "not a rotated file\n");
  test::writeFile(root.path("/var/log/other.log"), "keep\n");

  Logger logger(platform::logFiles());
  for (int i : {0, 1, 7}) EXPECT_FALSE(test::fileExists(logFile(root, i))) << i;
  EXPECT_TRUE(test::fileExists(root.path("/var/log/tavik.log")));
  EXPECT_TRUE(test::fileExists(root.path("/var/log/other.log")));
  EXPECT_EQ(logger.lineCount(), 0);
}

TEST(Logger, LineFormat) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  // The printf-style arguments are formatted into the text after the stamp, and the file ends with
  // a newline.
  logger.log(LogLevel::kSession, "hello %s %d", "module", 42);
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), "hello module 42");
  EXPECT_EQ(test::readFile(logFile(root, 0)).back(), '\n');
}

TEST(Logger, LongLinesAreWrittenWhole) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  // 5003 characters, which must come back as one line, neither cut nor split.
  std::string text(5000, 'x');
  text += "end";
  logger.log(LogLevel::kSession, "%s", text.c_str());
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), text);
}

TEST(Logger, RotatesEvery5000LinesAndKeepsTwoFiles) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  // Logs from the current lineCount up to count, so each call continues the numbering: line n has
  // the text "line n", and lineCount counts lines across all files.
  auto logUpTo = [&](int count) {
    for (int n = logger.lineCount(); n < count; ++n) logger.log(LogLevel::kSession, "line %d", n);
    ASSERT_EQ(logger.lineCount(), count);
  };

  logUpTo(5000);  // lines 0..4999
  EXPECT_EQ(test::readLines(logFile(root, 0)).size(), 5000u);
  EXPECT_EQ(body(test::readLines(logFile(root, 0)).back()), "line 4999");
  EXPECT_FALSE(test::fileExists(logFile(root, 1)));

  logUpTo(5001);  // line 5000 starts .1, nothing is removed
  EXPECT_TRUE(test::fileExists(logFile(root, 0)));
  ASSERT_EQ(test::readLines(logFile(root, 1)).size(), 1u);
  EXPECT_EQ(body(test::readLines(logFile(root, 1))[0]), "line 5000");

  logUpTo(10000);
  EXPECT_TRUE(test::fileExists(logFile(root, 0)));
  EXPECT_EQ(test::readLines(logFile(root, 1)).size(), 5000u);

  logUpTo(10001);  // line 10000 starts .2 and removes .0
  EXPECT_FALSE(test::fileExists(logFile(root, 0)));
  EXPECT_EQ(test::readLines(logFile(root, 1)).size(), 5000u);
  ASSERT_EQ(test::readLines(logFile(root, 2)).size(), 1u);
  EXPECT_EQ(body(test::readLines(logFile(root, 2))[0]), "line 10000");

  logUpTo(15001);  // line 15000 starts .3 and removes .1
  EXPECT_FALSE(test::fileExists(logFile(root, 1)));
  EXPECT_EQ(test::readLines(logFile(root, 2)).size(), 5000u);
  // 15000 / 5000 = 3: in every check here, line n lands in file n / 5000, and at most two files
  // remain.
  EXPECT_EQ(test::readLines(logFile(root, 3)).size(), 1u);
}

// The logger's threshold, the level given to both the line and the dump, and whether they are
// expected in the file.
struct ThresholdCase {
  int threshold;
  int level;
  bool written;
};

class LoggerThreshold : public ::testing::TestWithParam<ThresholdCase> {};

// A line and a two-byte dump at the same level; lineCount and the file must agree, so dropped
// lines are neither counted nor written.
TEST_P(LoggerThreshold, DropsLinesBelowTheThreshold) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  logger.setThreshold(GetParam().threshold);
  logger.log(static_cast<LogLevel>(GetParam().level), "x");
  logger.dump(static_cast<LogLevel>(GetParam().level), "d", "ab", 2);
  int expected = GetParam().written ? 3 : 0;  // the line, and the dump's header and row
  EXPECT_EQ(logger.lineCount(), expected);
  EXPECT_EQ(test::readLines(logFile(root, 0)).size(), static_cast<size_t>(expected));
}

// The cases show that a line is written when its level is at least the threshold: level 3 passes
// threshold 1, level 2 fails threshold 3, and level -1 fails threshold 2.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerThreshold,
                         ::testing::Values(ThresholdCase{1, 0, false}, ThresholdCase{1, 1, true},
                                           ThresholdCase{1, 3, true}, ThresholdCase{0, 0, true},
                                           ThresholdCase{3, 2, false}, ThresholdCase{3, 3, true},
                                           ThresholdCase{2, -1, false}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) {
                           // Test names may hold only letters, digits and underscores, so level -1
                           // is named Minus1.
                           return "Threshold" + std::to_string(info.param.threshold) + "Level" +
                                  (info.param.level < 0 ? std::string("Minus1")
                                                        : std::to_string(info.param.level));
                         });

// Console lines go only to standard output: lineCount stays 0 and /var/log stays empty.
TEST(Logger, ConsoleModeWritesToStandardOutputOnly) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  logger.setConsoleMode();
  ::testing::internal::CaptureStdout();
  logger.log(LogLevel::kStartStop, "console %d", 1);
  logger.log(LogLevel::kStartStop, "console %d", 2);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Two whole stamped lines and nothing else.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << out;
  const size_t end = out.find('\n');
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_EQ(body(out.substr(0, end)), "console 1") << out;
  // The second line runs from end + 1 up to, but not including, the final newline. Example: for
  // "A\nB\n" the size is 4 and end is 1, so it takes 4 - 1 - 2 = 1 char, "B".
  EXPECT_EQ(body(out.substr(end + 1, out.size() - end - 2)), "console 2") << out;
  EXPECT_EQ(logger.lineCount(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(root.path("/var/log")));
}

// Stamps of the module's whole life: the 32-bit second count ends at
// 2038-01-19 03:14:07, a module installed today still runs after it.
struct StampCase {
  // name becomes the test's name, time is what the clock returns, and stamp is the text expected
  // before " - ".
  const char* name;
  LogTime time;
  const char* stamp;
};

// The clock is handed to the Logger as a function taking no arguments, so each case sets the time
// it returns through this global before building its loggers.
LogTime gFixedTime;
LogTime fixedTime() { return gFixedTime; }

class LoggerStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(LoggerStamp, SecondsSinceTheEpochWithMilliseconds) {
  test::ScopedSysroot root;
  gFixedTime = GetParam().time;
  const std::string expected = std::string(GetParam().stamp) + " - ";
  {
    // This logger is read and destroyed inside the block before the console logger is built,
    // because constructing a Logger removes the numbered files left by the previous one.
    Logger logger(platform::logFiles(), &fixedTime);
    logger.log(LogLevel::kSession, "to the file");
    std::vector<std::string> lines = test::readLines(logFile(root, 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected + "to the file");
  }
  Logger console(platform::logFiles(), &fixedTime);
  console.setConsoleMode();
  ::testing::internal::CaptureStdout();
  console.log(LogLevel::kSession, "to the console");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected + "to the console\n");
}

// Seconds are zero-padded to at least eight digits and never cut, and milliseconds are padded to
// three. For example, 0 gives 00000000, and the last cases need seconds values above 32 bits to
// survive unchanged.
INSTANTIATE_TEST_SUITE_P(
    Times, LoggerStamp,
    ::testing::Values(StampCase{"Epoch", {0, 0}, "00000000.000"},
                      StampCase{"Year2001", {1000000000, 5}, "1000000000.005"},
                      StampCase{"LastSecondOf32Bits", {2147483647, 999}, "2147483647.999"},
                      StampCase{"FirstSecondAfter32Bits", {2147483648, 0}, "2147483648.000"},
                      StampCase{"Year2040", {2208988800, 123}, "2208988800.123"},
                      StampCase{"Year2106", {4294967296, 42}, "4294967296.042"}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; });

// A header line gives the label and the byte count, then one row follows per 16 bytes. Each row
// has an eight-digit hex offset, the bytes in uppercase hex, " : " and a text column where bytes
// that are not printable show as blanks (0x00, 0x7F and the newline here).
TEST(Logger, DumpOfTwentyBytes) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  const unsigned char data[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                  'K', 'L', 'M', 'N', 'O', 'P', 0x00, 0x7F, 'z', '\n'};
  logger.dump(LogLevel::kSession, "packet", data, sizeof data);
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(body(lines[0]), "[        ][               ] packet(20)");
  EXPECT_EQ(body(lines[1]),
            "[        ][               ] 00000000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E "
            "4F 50 : ABCDEFGHIJKLMNOP");
  // Twelve missing bytes: twelve blank triples, then twelve blanks.
  EXPECT_EQ(body(lines[2]), "[        ][               ] 00000010: 00 7F 7A 0A" +
                                std::string(36, ' ') + " : " + "  z " + std::string(12, ' '));
}

// lines[17] is row 16, at offset 16 * 16 = 256 = 0x100, and lines[19] is row 18, at 288 = 0x120.
// The first 37 chars are the 27-char bracket prefix plus " 00000100:".
TEST(Logger, DumpRowsCountOffsetsInHex) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  std::vector<unsigned char> data(300, 0x80);
  logger.dump(LogLevel::kSession, "big", data.data(), static_cast<int>(data.size()));
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 1u + 19u);  // header, 18 full rows and a row of 12
  EXPECT_EQ(body(lines[17]).substr(0, 37), "[        ][               ] 00000100:");
  EXPECT_EQ(body(lines[19]).substr(0, 37), "[        ][               ] 00000120:");
  // Bytes that are not printable show as blanks.
  EXPECT_EQ(body(lines[1]).substr(body(lines[1]).size() - 19), " : " + std::string(16, ' '));
}

// The buffer and length handed to dump.
struct EmptyDumpCase {
  const void* data;
  int length;
};

class LoggerEmptyDump : public ::testing::TestWithParam<EmptyDumpCase> {};

// A zero or negative length, or null data, writes no line, leaves the count at 0 and does not even
// create tavik.log.0.
TEST_P(LoggerEmptyDump, WritesNothing) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  logger.dump(LogLevel::kError, "nothing", GetParam().data, GetParam().length);
  EXPECT_EQ(logger.lineCount(), 0);
  EXPECT_FALSE(test::fileExists(logFile(root, 0)));
}

// A non-null buffer, so the zero and negative lengths are checked apart from the null pointer.
const char kSomeBytes[] = "abc";
INSTANTIATE_TEST_SUITE_P(Buffers, LoggerEmptyDump,
                         ::testing::Values(EmptyDumpCase{kSomeBytes, 0},
                                           EmptyDumpCase{kSomeBytes, -5},
                                           EmptyDumpCase{nullptr, 3},
                                           EmptyDumpCase{nullptr, 0}),
                         [](const ::testing::TestParamInfo<EmptyDumpCase>& info) {
                           // Test names cannot hold '-', so a negative length is named Negative.
                           return std::string(info.param.data ? "Buffer" : "Null") + "Length" +
                                  (info.param.length < 0 ? "Negative"
                                                         : std::to_string(info.param.length));
                         });

// With /var/log gone the line cannot be stored, so it is dropped and not counted; once the
// directory is back, the next line starts tavik.log.0 and the count becomes 1.
TEST(Logger, LineThatCannotBeStoredIsDroppedAndNotCounted) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  std::filesystem::remove_all(root.path("/var/log"));
  logger.log(LogLevel::kSession, "lost");
  EXPECT_EQ(logger.lineCount(), 0);
  std::filesystem::create_directories(root.path("/var/log"));
  logger.log(LogLevel::kSession, "kept");
  EXPECT_EQ(logger.lineCount(), 1);
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), "kept");
}

// The current file is kept open between lines; one removed under the
// logger (or with its directory) is created again by the next line, as an
// open per line would.
TEST(Logger, AFileRemovedBetweenLinesIsCreatedAgain) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  logger.log(LogLevel::kSession, "first");
  std::filesystem::remove(logFile(root, 0));
  logger.log(LogLevel::kSession, "second");
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), "second");
  // With the directory removed too, the line written next is lost and uncounted, so the count
  // stays at 2; the first line after the directory returns starts a fresh .0.
  std::filesystem::remove_all(root.path("/var/log"));
  logger.log(LogLevel::kSession, "lost");
  EXPECT_EQ(logger.lineCount(), 2);
  std::filesystem::create_directories(root.path("/var/log"));
  logger.log(LogLevel::kSession, "third");
  lines = test::readLines(logFile(root, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), "third");
  EXPECT_EQ(logger.lineCount(), 3);
}

// 4 × 1500 = 6000 lines: the first 5000 fill .0 and the other 1000 go to .1, so both files are
// joined in order before the check.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  test::ScopedSysroot root;
  Logger logger(platform::logFiles());
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.log(LogLevel::kSession, "thread %d line %d %s", t, i, "payload");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(logger.lineCount(), kThreads * kLines);
  std::vector<std::string> lines = test::readLines(logFile(root, 0));
  std::vector<std::string> more = test::readLines(logFile(root, 1));
  ASSERT_EQ(lines.size(), 5000u);
  ASSERT_EQ(more.size(), static_cast<size_t>(kThreads * kLines - 5000));
  lines.insert(lines.end(), more.begin(), more.end());
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::string text = body(line);
    int t = -1;
    int n = -1;
    // "thread T line N payload", whole: read back, then written again.
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Reformatting t and n must reproduce the text exactly, so a merged or cut line fails here
    // even when sscanf still reads two numbers.
    ASSERT_EQ(text, "thread " + std::to_string(t) + " line " + std::to_string(n) + " payload")
        << line;
    // Each thread's lines arrive whole and in its own order.
    EXPECT_EQ(n, next[t]++);
  }
}

}  // namespace
}  // namespace tavik
