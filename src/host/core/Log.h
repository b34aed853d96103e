#pragma once
// The activity log. Any thread calls WriteLog; the log thread hands every
// queued line, in order, to the main thread, which owns the in-memory
// Memo_Log (mirrored to standard output) and the log file.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/Mutex.h"

namespace velmora {

// Log one line from any thread; returns at once. `message` is host text.
// Dropped when no log is running or its queue is full.
void WriteLog(std::string_view message);

// "9/25/2009, 2:05:33 PM" in local time, for the current moment.
std::string LogStamp();

// Runs closures on the thread that calls Run(). The main thread's event loop.
class TMainLoop {
 public:
  using Task = std::function<void()>;

  // Queues `task`; returns false once Quit() was called and the loop ended.
  bool Post(Task task);
  // Runs `tick` every `tick_ms` and posted tasks as they come, until Quit().
  void Run(std::function<void()> tick, int tick_ms);
  // Ends Run() after the tasks already posted have run.
  void Quit();
  // Runs the tasks posted so far on the calling thread (for stop sequences
  // that must keep serving hand-overs while they wait).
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

  // Opens (creating when missing) the log file and IP.log for appending.
  // Returns false with `error` set when the log file cannot be opened.
  bool OpenFiles(std::string* error);
  // Starts the log thread and makes this the target of WriteLog.
  void Start();
  // Hands over what is queued, ends the log thread (serving its hand-overs on
  // the calling thread, which must be the loop's thread) and stops WriteLog.
  void Stop();
  // Flushes and closes both files.
  void CloseFiles();

  // Queues one line; false when dropped (not running, or queue full).
  bool Post(std::string_view message);

  // Main thread only: append one message to the memo and the log file.
  void AppendLogLine(std::string_view message);

  // One line "stamp: address" to IP.log, flushed at once; any thread.
  void WriteIpLog(std::string_view address);

  // Main thread only (or after Stop): the memo's lines, oldest first.
  const std::deque<std::string>& Memo() const { return memo_; }
  std::size_t DroppedCount();

 private:
  void ThreadRun();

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
  std::time_t stamp_second_ = -1;  // stamp_text_ is the stamp of this second
  std::string stamp_text_;

  TMutex ip_mutex_;
  std::FILE* ip_file_ GUARDED_BY(ip_mutex_) = nullptr;
};

}  // namespace velmora
