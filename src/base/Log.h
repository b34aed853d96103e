#pragma once
// The activity log. Any thread calls WriteLog; the log thread hands every
// queued line, in order, to the main thread, which owns the in-memory
// Memo_Log (mirrored to standard output) and the log file.
//
// Bounds: a message longer than kLogMessageLimit is cut when it is queued
// (see CutLogMessage), so a message of any size takes about 64 KiB in the
// queue, the memo, standard output and the file (up to three times that
// once converted to UTF-8); the queue holds at most TOptions::queue_limit
// lines and the memo is trimmed.
//
// Write-out: the log file is fully buffered. It is written out (fflush) at
// once after a line whose message contains "Error" or was cut, after every
// hand-over that leaves the queue empty, and after any hand-over that comes
// a second or more after the last write-out. So every line is in the file
// about as soon as the main thread has taken it, and `tail -f` follows the
// server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Mutex.h"

namespace velmora {

// The longest message the log keeps, in bytes of host text.
inline constexpr std::size_t kLogMessageLimit = 64 * 1024;

// `message` unchanged when it has at most kLogMessageLimit bytes; otherwise
// its first kLogMessageLimit bytes followed by " ... [N bytes left out]"
// (N the number of bytes dropped; "1 byte" for one). The limit counts the
// message as passed in, before line breaks are folded, the text is
// converted to UTF-8 and the stamp is put in front, so a written line can
// be longer. A cut line is written out at once, as if it contained "Error":
// the word may have been in the part left out.
std::string CutLogMessage(std::string_view message);
// The message made of `parts`, one after the other, cut as above; copies at
// most kLogMessageLimit bytes of them.
std::string CutLogMessage(std::initializer_list<std::string_view> parts);

// Log one line from any thread; returns at once. `message` is host text;
// only its first kLogMessageLimit bytes are copied. Dropped when no log is
// running or its queue is full.
void WriteLog(std::string_view message);
// WriteLog of the message made of `parts`, without putting the whole message
// together first (a part may be as long as a request body).
void WriteLog(std::initializer_list<std::string_view> parts);

// "9/25/2009, 2:05:33 PM" in local time, for the current moment.
std::string LogStamp();

// Runs closures on the thread that calls Run(). The main thread's event loop.
class TMainLoop {
 public:
  using Task = std::function<void()>;

  // Queues `task`; always true. Tasks posted after Quit() are still taken:
  // the stop sequence serves them with RunPending().
  bool Post(Task task);
  // Runs `tick` every `tick_ms` and posted tasks as they come, until Quit().
  void Run(std::function<void()> tick, int tick_ms);
  // Ends Run() after the tasks already posted have run.
  void Quit();
  // Runs the tasks posted so far on the calling thread, first waiting up to
  // 5 ms for one when there is none (for start-up and stop sequences that
  // must keep serving the log's hand-overs while they wait).
  void RunPending();

 private:
  TMutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
};

// The log's owner: queue, log thread, memo, log file and IP log.
class TActivityLog {
 public:
  struct TOptions {
    std::string log_path = "webserver.log";
    std::string ip_log_path = "IP.log";
    std::size_t queue_limit = 100000;  // lines waiting for the log thread
    std::size_t memo_limit = 1000;     // more lines than this trims the memo
    std::size_t memo_trim = 201;       // lines dropped from the top at a trim
    bool mirror_to_stdout = true;
  };

  // `loop` must outlive this object; AppendLogLine runs on its thread.
  TActivityLog(TMainLoop& loop, TOptions options);
  ~TActivityLog();
  TActivityLog(const TActivityLog&) = delete;
  TActivityLog& operator=(const TActivityLog&) = delete;

  // Opens (creating when missing) the log file and IP.log for appending,
  // each whether or not the other one opens. Returns false with `error` set
  // (one line per file) when either cannot be opened; that file is then not
  // written.
  bool OpenFiles(std::string* error);
  // Starts the log thread and makes this the target of WriteLog.
  void Start();
  // Hands over what is queued, ends the log thread (serving its hand-overs on
  // the calling thread, which must be the loop's thread) and stops WriteLog.
  void Stop();
  // Flushes and closes both files.
  void CloseFiles();

  // Queues one line, cut as by CutLogMessage; false when dropped (not
  // running, or queue full). Takes the queue's lock once, for a move.
  bool Post(std::string_view message);
  // Post of a line already cut by CutLogMessage.
  bool PostCut(std::string line);

  // Main thread only: append one message (cut as by CutLogMessage) to the
  // memo and the log file. Writes the file out only for "Error" and cut
  // lines; the hand-overs apply the rest of the write-out rule.
  void AppendLogLine(std::string_view message);

  // One line "stamp: address" to IP.log, flushed at once; any thread.
  void WriteIpLog(std::string_view address);

  // Main thread only (or after Stop): the memo's lines, oldest first.
  const std::deque<std::string>& Memo() const { return memo_; }
  std::size_t DroppedCount();
  // Lines queued and not yet handed to the main thread; any thread.
  std::size_t QueueDepth();

 private:
  void ThreadRun();
  // Main thread only: AppendLogLine for a message that is already cut.
  void AppendCutLine(std::string_view message);
  // Main thread only: after a hand-over, writes the log file out when the
  // queue is empty or the last write-out is a second old.
  void WriteOutAfterHandOver();
  void WriteOut();

  TMainLoop& loop_;
  TOptions options_;

  TMutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::vector<std::string> queue_ GUARDED_BY(queue_mutex_);
  bool running_ GUARDED_BY(queue_mutex_) = false;
  bool stopping_ GUARDED_BY(queue_mutex_) = false;
  std::size_t dropped_ GUARDED_BY(queue_mutex_) = 0;
  std::thread thread_;
  std::atomic<bool> thread_done_{true};

  // Main thread only.
  std::deque<std::string> memo_;
  std::FILE* log_file_ = nullptr;
  std::chrono::steady_clock::time_point last_write_out_{};
  std::time_t stamp_second_ = -1;  // stamp_text_ is the stamp of this second
  std::string stamp_text_;

  TMutex ip_mutex_;
  std::FILE* ip_file_ GUARDED_BY(ip_mutex_) = nullptr;
};

}  // namespace velmora
