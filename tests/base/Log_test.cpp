/*
 * Tests the activity log. TActivityLog writes time-stamped lines to a log file and an IP log and
 * keeps recent lines in a memo. It takes lines from any thread through Post or WriteLog and queues
 * them until the main loop hands them to the file. The LogTest fixture gives each test its own
 * temporary folder and a TMainLoop. Queue tests call OpenFiles, then Start, then RunWithLoop,
 * which stops the log on the loop's thread before CloseFiles; other tests call AppendLogLine
 * directly. CutLogMessage, which shortens over-long messages, is also checked on its own.
 */
#include "base/Log.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZER_HEAP 1
#endif
#endif
#if !defined(VELMORA_SANITIZER_HEAP) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define VELMORA_SANITIZER_HEAP 1
#endif
#ifdef VELMORA_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Bytes the heap has handed out and not taken back, all threads together.
long long HeapInUse() {
#ifdef VELMORA_SANITIZER_HEAP
  // Under AddressSanitizer or ThreadSanitizer, allocations go through the sanitizer's allocator,
  // so its own counter is read. Otherwise glibc's mallinfo2 gives the bytes in use in the arenas
  // (uordblks) plus those in mmap-ed blocks (hblkhd).
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// Polls `path` for `text` for up to two seconds.
bool AppearsInFile(const fs::path& path, const std::string& text) {
  // The whole file is reread every 10 ms, because another thread writes it independently of the
  // caller.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so test processes running side by
    // side and the tests of one run never share files. Anything left from an earlier run is
    // removed first.
    dir_ = fs::temp_directory_path() /
           ("velmora_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    options_.log_path = (dir_ / "webserver.log").string();
    options_.ip_log_path = (dir_ / "IP.log").string();
    options_.mirror_to_stdout = false;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Runs the main loop on its own thread while `body` runs, then stops the
  // log from the loop's thread, as the server does.
  void RunWithLoop(TActivityLog& log, const std::function<void()>& body) {
    // log is captured by reference, which holds because join returns before RunWithLoop does. Stop
    // and Quit both run as one task on the loop thread.
    std::thread loop_thread([this] { loop_.Run(nullptr, 1000); });
    body();
    loop_.Post([&] {
      log.Stop();
      loop_.Quit();
    });
    loop_thread.join();
  }

  fs::path dir_;
  TActivityLog::TOptions options_;
  TMainLoop loop_;
};

TEST_F(LogTest, LineFormatAndOneLinePerMessage) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  // CR LF, LF and a lone CR each become a single blank, so one call gives one line.
  log.AppendLogLine("first\r\nsecond\nthird\rfourth");
  // The single-byte host text is converted to UTF-8 in both the file and the memo, as the expected
  // bytes below show.
  log.AppendLogLine("caf\xE9 \x80");  // host text is written as UTF-8
  log.CloseFiles();
  const std::vector<std::string> lines = Lines(ReadFile(options_.log_path));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\d{1,2}/\d{1,2}/\d{4}, \d{1,2}:\d\d:\d\d (AM|PM): )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_NE(lines[0].find(": first second third fourth"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(": caf\xC3\xA9 \xE2\x82\xAC"), std::string::npos) << lines[1];
  // The memo holds the same stamped line, so the message is taken from after the first ": ".
  EXPECT_EQ(log.Memo().back().substr(log.Memo().back().find(": ") + 2), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST_F(LogTest, MemoIsTrimmedTo800BeforeTheNewLine) {
  TActivityLog log(loop_, options_);
  for (int i = 0; i < 1001; ++i) log.AppendLogLine("line " + std::to_string(i));
  EXPECT_EQ(log.Memo().size(), 1001u);
  log.AppendLogLine("next");
  ASSERT_EQ(log.Memo().size(), 801u);
  EXPECT_NE(log.Memo().front().find("line 201"), std::string::npos);
  EXPECT_NE(log.Memo().back().find("next"), std::string::npos);
}

// "Error" is matched with its capital. The lower-case line stays in the file buffer until the next
// line containing "Error" flushes both lines.
TEST_F(LogTest, LinesWithErrorReachTheDiskAtOnce) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.AppendLogLine("an error in small letters waits for the buffer");
  EXPECT_EQ(ReadFile(options_.log_path), "");
  log.AppendLogLine("Error: something failed");
  const std::string on_disk = ReadFile(options_.log_path);
  EXPECT_NE(on_disk.find("small letters"), std::string::npos);  // flushed with it
  EXPECT_NE(on_disk.find("Error: something failed"), std::string::npos);
  log.CloseFiles();
}

// The file is opened for appending. The new line reaches the file when the log is destroyed at the
// end of the block.
TEST_F(LogTest, ExistingLogKeepsItsLines) {
  std::ofstream(options_.log_path) << "old line\n";
  {
    TActivityLog log(loop_, options_);
    ASSERT_TRUE(log.OpenFiles(nullptr));
    log.AppendLogLine("new line");
  }
  const std::vector<std::string> lines = Lines(ReadFile(options_.log_path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_NE(lines[1].find("new line"), std::string::npos);
}

// WriteLog reaches the started log from any thread. Each thread's lines must appear in the order
// written, and all 160000 lines must arrive.
TEST_F(LogTest, ManyThreadsKeepTheirOrderAndNothingIsLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 20000;
  // Unpaced writers can outrun the file; the bound has a test of its own.
  options_.queue_limit = kThreads * kLines;
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.Start();
  RunWithLoop(log, [&] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          WriteLog("t" + std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
    for (std::thread& w : writers) w.join();
  });
  log.CloseFiles();
  EXPECT_EQ(log.DroppedCount(), 0u);
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const std::string& line : Lines(ReadFile(options_.log_path))) {
    const std::size_t at = line.find(": t");
    ASSERT_NE(at, std::string::npos) << line;
    int thread = 0;
    int index = 0;
    // After the stamp, each line reads "t<thread> <index>". The index must equal the number of
    // that thread's lines seen before it.
    ASSERT_EQ(std::sscanf(line.c_str() + at + 3, "%d %d", &thread, &index), 2) << line;
    ASSERT_EQ(index, next[thread]) << "thread " << thread << " out of order";
    ++next[thread];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// Post refuses lines before Start and after Stop, and WriteLog after Stop is refused as well.
TEST_F(LogTest, LinesAfterStopOrBeyondTheBoundAreDropped) {
  options_.queue_limit = 10;
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  EXPECT_FALSE(log.Post("before start"));
  log.Start();
  // The loop is not running yet, so at most one hand-over is in flight and
  // the queue fills up.
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += log.Post("line " + std::to_string(i)) ? 1 : 0;
  // The bounds allow for the queue's 10 lines plus the one hand-over in flight.
  EXPECT_LE(accepted, 20);
  EXPECT_GE(accepted, 10);
  RunWithLoop(log, [] {});
  EXPECT_FALSE(log.Post("after stop"));
  WriteLog("after stop, through WriteLog");
  log.CloseFiles();
  // Only accepted lines reach the file. DroppedCount is the 100 - accepted refused posts plus two
  // of the refusals made outside the started period.
  EXPECT_EQ(Lines(ReadFile(options_.log_path)).size(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(log.DroppedCount(), static_cast<std::size_t>(100 - accepted + 2));
}

// The IP log line is on disk right after WriteIpLog, with the same stamp and only the address
// after it.
TEST_F(LogTest, IpLogLineIsFlushedAtOnce) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.WriteIpLog("127.0.0.1");
  const std::string text = ReadFile(options_.ip_log_path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{1,2}/\d{1,2}/\d{4}, \d{1,2}:\d\d:\d\d (AM|PM): 127\.0\.0\.1\n)")))
      << text;
  log.CloseFiles();
}

// The message of a line as written: everything after the stamp.
std::string MessageOf(const std::string& line) {
  // The stamp ends in "AM: " or "PM: ", so the first "M: " marks its end; a line without it is
  // returned whole.
  const std::size_t at = line.find("M: ");  // "... 2:05:33 PM: message"
  return at == std::string::npos ? line : line.substr(at + 3);
}

// The first 65536 bytes of a message are kept, and the rest is replaced by " ... [N bytes left
// out]", with "byte" when N is 1. For 20000000 bytes, N is 20000000 - 65536 = 19934464.
TEST_F(LogTest, LongMessagesAreCutWithAMarker) {
  // Text whose every prefix is told apart from a shorter or shifted one.
  auto text = [](std::size_t size) {
    // The letters cycle from a to z, so a cut at the wrong length or offset would not match.
    std::string message(size, ' ');
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>('a' + i % 26);
    return message;
  };
  const std::string limit_x(65535, 'x');
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {text(65535), text(65535)},
      {text(65536), text(65536)},
      {text(65537), text(65536) + " ... [1 byte left out]"},
      {text(65538), text(65536) + " ... [2 bytes left out]"},
      {text(20000000), text(65536) + " ... [19934464 bytes left out]"},
      // The limit counts the message as passed in: the cut falls between
      // "\r" and "\n", and the "\r" left at the end is folded to a blank.
      {limit_x + "\r\n" + "0123456789", limit_x + " " + " ... [11 bytes left out]"},
  };
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.Start();
  RunWithLoop(log, [&] {
    for (const auto& c : cases) WriteLog(c.message);
  });
  log.CloseFiles();
  const std::vector<std::string> lines = Lines(ReadFile(options_.log_path));
  // Every case, cut or not, gives exactly one line in the file and one in the memo.
  ASSERT_EQ(lines.size(), std::size(cases));
  ASSERT_EQ(log.Memo().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(MessageOf(lines[i]) == cases[i].expected)
        << "case " << i << ": file line of " << lines[i].size() << " bytes ends with "
        << lines[i].substr(lines[i].size() - std::min<std::size_t>(lines[i].size(), 40));
    EXPECT_TRUE(MessageOf(log.Memo()[i]) == cases[i].expected) << "case " << i << " in the memo";
  }
}

// A message given in parts is cut as the whole message would be, wherever
// the parts meet the limit.
TEST(CutLogMessageTest, PartsAreCutAsTheWholeMessage) {
  // 40000 + 30000 = 70000 bytes overrun the limit inside b. 40000 + 25536 is exactly 65536 and is
  // kept whole. Adding c puts the limit at b's end, with 5 bytes left out.
  const std::string a(40000, 'a'), b(30000, 'b'), c(5, 'c');
  const struct {
    std::vector<std::string_view> parts;
  } cases[] = {
      {{"short", " (SessionID: ", "S", ")"}},
      {{a, b}},                                        // the limit falls inside the second part
      {{a, std::string_view(b).substr(0, 25536)}},     // exactly at the limit
      {{a, std::string_view(b).substr(0, 25536), c}},  // the limit at a part's end
      {{"", a, "", b, c}},
  };
  for (const auto& test : cases) {
    std::string whole;
    for (std::string_view part : test.parts) whole.append(part);
    std::string cut;
    // The parts go in as a braced list of fixed length, so each count of parts needs its own call.
    switch (test.parts.size()) {
      case 2:
        cut = CutLogMessage({test.parts[0], test.parts[1]});
        break;
      case 3:
        cut = CutLogMessage({test.parts[0], test.parts[1], test.parts[2]});
        break;
      case 4:
        cut = CutLogMessage({test.parts[0], test.parts[1], test.parts[2], test.parts[3]});
        break;
      default:
        cut = CutLogMessage(
            {test.parts[0], test.parts[1], test.parts[2], test.parts[3], test.parts[4]});
    }
    // With == inside EXPECT_TRUE, a failure prints only the sizes streamed below, not the long
    // strings.
    EXPECT_TRUE(cut == CutLogMessage(whole))
        << whole.size() << " bytes in " << test.parts.size() << " parts";
  }
}

// Post must cut the 20000000-byte message before queueing it. The heap then grows by less than 1
// MiB while the line waits, instead of holding a full copy.
TEST_F(LogTest, AHugeMessageIsCutBeforeItIsQueued) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.Start();
  const std::string huge(20000000, 'x');
  // The loop is not running, so the line stays queued (or in the hand-over
  // that waits for the loop) while the heap is measured.
  const long long before = HeapInUse();
  ASSERT_TRUE(log.Post(huge));
  const long long held = HeapInUse() - before;
  EXPECT_LT(held, 1024 * 1024) << "the queued line holds the whole message";
  RunWithLoop(log, [] {});
  log.CloseFiles();
  const std::vector<std::string> lines = Lines(ReadFile(options_.log_path));
  ASSERT_EQ(lines.size(), 1u);
  // Once the loop has run, the file line is the cut message: 65536 bytes kept and 19934464 left
  // out.
  EXPECT_EQ(MessageOf(lines[0]), std::string(65536, 'x') + " ... [19934464 bytes left out]");
}

// OpenFiles returns true only when both files open, but a failure of one does not stop the other
// from opening. The error text names each path that failed, with its own wording for each file.
TEST_F(LogTest, EachFileIsOpenedWhetherOrNotTheOtherOpens) {
  const fs::path missing = dir_ / "no such folder";
  const struct {
    bool log_opens;
    bool ip_log_opens;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "log opens " << c.log_opens << ", IP.log opens " << c.ip_log_opens);
    fs::remove(dir_ / "webserver.log");
    fs::remove(dir_ / "IP.log");
    TActivityLog::TOptions options = options_;
    // A path inside a folder that does not exist makes the open fail.
    if (!c.log_opens) options.log_path = (missing / "webserver.log").string();
    if (!c.ip_log_opens) options.ip_log_path = (missing / "IP.log").string();
    TActivityLog log(loop_, options);
    std::string error = "untouched";
    EXPECT_EQ(log.OpenFiles(&error), c.log_opens && c.ip_log_opens);
    EXPECT_EQ(error.find("Cannot open log file " + options.log_path + ": ") != std::string::npos,
              !c.log_opens)
        << error;
    EXPECT_EQ(error.find("Cannot open IP log " + options.ip_log_path + ": ") != std::string::npos,
              !c.ip_log_opens)
        << error;
    // A line for a file that did not open is not written, and the other file still gets its line.
    log.AppendLogLine("a line");
    log.WriteIpLog("192.0.2.7");
    log.CloseFiles();
    EXPECT_EQ(ReadFile(dir_ / "webserver.log").find("a line") != std::string::npos, c.log_opens);
    EXPECT_EQ(ReadFile(dir_ / "IP.log").find("192.0.2.7") != std::string::npos, c.ip_log_opens);
  }
}

// Lines handed over through the loop must reach the file within two seconds, with no "Error" line
// and no full buffer to force a flush.
TEST_F(LogTest, HandedOverLinesAreInTheFileWhileTheLogRuns) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.Start();
  RunWithLoop(log, [&] {
    // An ordinary line: no "Error" in it, far less than the file's buffer.
    WriteLog("an ordinary line");
    EXPECT_TRUE(AppearsInFile(options_.log_path, "an ordinary line"));
    WriteLog("and the next one");
    EXPECT_TRUE(AppearsInFile(options_.log_path, "and the next one"));
  });
  log.CloseFiles();
}

}  // namespace
}  // namespace velmora
