/*
 * Tests TActivityLog against log files in a fresh temporary folder per test. The tests cover
 * stamped lines, the in-memory memo and its trimming, when buffered lines reach the disk,
 * appending to an existing log, order and loss under many writer threads, the queue bound, and the
 * IP log. Tests that queue lines call Start and then RunWithLoop, which runs TMainLoop on a second
 * thread and stops the log from that loop before the files are closed. The other tests write
 * directly through AppendLogLine.
 */
#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test's name, so concurrent test processes and
    // different tests never share a folder.
    dir_ = fs::temp_directory_path() /
           ("velmora_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier aborted run may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    options_.log_path = (dir_ / "webserver.log").string();
    options_.ip_log_path = (dir_ / "IP.log").string();
    // Keeps log lines out of the test's own output.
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
    // The loop must already be serving posted work while body runs, since queued lines are handed
    // to it.
    std::thread loop_thread([this] { loop_.Run(nullptr, 1000); });
    body();
    // Stop runs inside the loop, then Quit ends Run so join can return; capturing log by reference
    // is sound because join waits for the lambda.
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
  // Each kind of line break becomes one space, so one message always stays one line.
  log.AppendLogLine("first\r\nsecond\nthird\rfourth");
  log.AppendLogLine("caf\xE9 \x80");  // host text is written as UTF-8
  log.CloseFiles();
  const std::vector<std::string> lines = Lines(ReadFile(options_.log_path));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\d{1,2}/\d{1,2}/\d{4}, \d{1,2}:\d\d:\d\d (AM|PM): )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_NE(lines[0].find(": first second third fourth"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(": caf\xC3\xA9 \xE2\x82\xAC"), std::string::npos) << lines[1];
  // The memo keeps the same converted text as the file, after the stamp and ": ".
  EXPECT_EQ(log.Memo().back().substr(log.Memo().back().find(": ") + 2),
            "caf\xC3\xA9 \xE2\x82\xAC");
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

TEST_F(LogTest, LinesWithErrorReachTheDiskAtOnce) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.AppendLogLine("an error in small letters waits for the buffer");
  // A lowercase "error" forces no write, so nothing is on disk yet.
  EXPECT_EQ(ReadFile(options_.log_path), "");
  log.AppendLogLine("Error: something failed");
  const std::string on_disk = ReadFile(options_.log_path);
  EXPECT_NE(on_disk.find("small letters"), std::string::npos);  // flushed with it
  EXPECT_NE(on_disk.find("Error: something failed"), std::string::npos);
  log.CloseFiles();
}

TEST_F(LogTest, ExistingLogKeepsItsLines) {
  // Content that must survive the log opening the file.
  std::ofstream(options_.log_path) << "old line\n";
  {
    TActivityLog log(loop_, options_);
    ASSERT_TRUE(log.OpenFiles(nullptr));
    // No CloseFiles here: destroying the log at the brace must be enough to put the line on disk.
    log.AppendLogLine("new line");
  }
  const std::vector<std::string> lines = Lines(ReadFile(options_.log_path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_NE(lines[1].find("new line"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsKeepTheirOrderAndNothingIsLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 20000;
  // Unpaced writers can outrun the file; the bound has a test of its own.
  options_.queue_limit = kThreads * kLines;
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  // Start comes before RunWithLoop so WriteLog's lines are queued for the loop.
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
  // next[t] is the index expected next from thread t; lines of different threads may interleave,
  // but each thread's indices must run 0, 1, 2 and so on, with none missing.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const std::string& line : Lines(ReadFile(options_.log_path))) {
    const std::size_t at = line.find(": t");
    ASSERT_NE(at, std::string::npos) << line;
    int thread = 0;
    int index = 0;
    // The text after ": t" is "<thread> <index>".
    ASSERT_EQ(std::sscanf(line.c_str() + at + 3, "%d %d", &thread, &index), 2) << line;
    ASSERT_EQ(index, next[thread]) << "thread " << thread << " out of order";
    ++next[thread];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(LogTest, LinesAfterStopOrBeyondTheBoundAreDropped) {
  options_.queue_limit = 10;
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  // A post before Start is refused.
  EXPECT_FALSE(log.Post("before start"));
  log.Start();
  // The loop is not running yet, so at most one hand-over is in flight and
  // the queue fills up.
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += log.Post("line " + std::to_string(i)) ? 1 : 0;
  // The bounds allow for the ten lines of the queue plus those of the one hand-over that may be in
  // flight.
  EXPECT_LE(accepted, 20);
  EXPECT_GE(accepted, 10);
  RunWithLoop(log, [] {});
  EXPECT_FALSE(log.Post("after stop"));
  WriteLog("after stop, through WriteLog");
  log.CloseFiles();
  // Only accepted lines reach the file; the dropped count is the loop's refused lines plus two
  // more.
  EXPECT_EQ(Lines(ReadFile(options_.log_path)).size(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(log.DroppedCount(), static_cast<std::size_t>(100 - accepted + 2));
}

TEST_F(LogTest, IpLogLineIsFlushedAtOnce) {
  TActivityLog log(loop_, options_);
  ASSERT_TRUE(log.OpenFiles(nullptr));
  log.WriteIpLog("127.0.0.1");
  // Read before CloseFiles, so the line must already be flushed; regex_match requires the whole
  // file to be one stamped line with its newline.
  const std::string text = ReadFile(options_.ip_log_path);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{1,2}/\d{1,2}/\d{4}, \d{1,2}:\d\d:\d\d (AM|PM): 127\.0\.0\.1\n)")))
      << text;
  log.CloseFiles();
}

}  // namespace
}  // namespace velmora
