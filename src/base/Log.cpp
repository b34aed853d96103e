#include "base/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <initializer_list>
#include <utility>

#include "text/CodePage.h"

namespace velmora {
namespace {

// The log that WriteLog feeds; set while a TActivityLog is running.
std::atomic<TActivityLog*> g_active_log{nullptr};

std::string FormatStamp(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  int hour12 = tm.tm_hour % 12;
  if (hour12 == 0) hour12 = 12;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d/%d/%d, %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buffer;
}

// One message to one line: every line break becomes a blank, so a value
// inside a message can never start a line of its own.
std::string OneLine(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r') {
      line.push_back(' ');
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  return line;
}

// Opens `path` for appending; on failure adds "`what` `path`: reason" as a
// line of `problems`.
std::FILE* OpenForAppend(const std::string& path, const char* what, std::string* problems) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    if (!problems->empty()) problems->push_back('\n');
    problems->append(what).append(path).append(": ").append(std::strerror(errno));
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IOFBF, 64 * 1024);
  return file;
}

// A line is written out at once when its message reports an error. A cut
// line counts as one: the word may have been in the part left out.
bool WritesOutAtOnce(std::string_view text) {
  return text.size() > kLogMessageLimit || text.find("Error") != std::string_view::npos;
}

}  // namespace

std::string CutLogMessage(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(std::min(size, kLogMessageLimit) + 40);
  for (std::string_view part : parts) {
    text.append(part.substr(0, kLogMessageLimit - text.size()));
    if (text.size() == kLogMessageLimit) break;
  }
  if (size <= kLogMessageLimit) return text;
  const std::size_t left_out = size - kLogMessageLimit;
  char marker[64];
  std::snprintf(marker, sizeof marker, " ... [%zu byte%s left out]", left_out,
                left_out == 1 ? "" : "s");
  text.append(marker);
  return text;
}

std::string CutLogMessage(std::string_view message) { return CutLogMessage({message}); }

void WriteLog(std::string_view message) {
  TActivityLog* log = g_active_log.load(std::memory_order_acquire);
  if (log != nullptr) log->Post(message);
}

void WriteLog(std::initializer_list<std::string_view> parts) {
  TActivityLog* log = g_active_log.load(std::memory_order_acquire);
  if (log != nullptr) log->PostCut(CutLogMessage(parts));
}

std::string LogStamp() { return FormatStamp(std::time(nullptr)); }

// ---------------------------------------------------------------------------
// TMainLoop

bool TMainLoop::Post(Task task) {
  {
    TMutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TMainLoop::Run(std::function<void()> tick, int tick_ms) {
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms);
  for (;;) {
    Task task;
    {
      TMutexLock lock(mutex_);
      while (tasks_.empty() && !quit_ && std::chrono::steady_clock::now() < next_tick) {
        lock.WaitFor(wake_, next_tick - std::chrono::steady_clock::now());
      }
      if (tasks_.empty() && quit_) return;
      // One task at a time: a task that serves the queue itself (RunPending)
      // must find every task posted before it.
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task) task();
    if (std::chrono::steady_clock::now() >= next_tick) {
      if (tick) tick();
      next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms);
    }
  }
}

void TMainLoop::Quit() {
  {
    TMutexLock lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

void TMainLoop::RunPending() {
  std::deque<Task> batch;
  {
    TMutexLock lock(mutex_);
    if (tasks_.empty()) lock.WaitFor(wake_, std::chrono::milliseconds(5));
    batch.swap(tasks_);
  }
  for (Task& task : batch) task();
}

// ---------------------------------------------------------------------------
// TActivityLog

TActivityLog::TActivityLog(TMainLoop& loop, TOptions options)
    : loop_(loop), options_(std::move(options)) {}

TActivityLog::~TActivityLog() {
  Stop();
  CloseFiles();
}

bool TActivityLog::OpenFiles(std::string* error) {
  std::string problems;
  log_file_ = OpenForAppend(options_.log_path, "Cannot open log file ", &problems);
  last_write_out_ = std::chrono::steady_clock::now();
  {
    TMutexLock lock(ip_mutex_);
    ip_file_ = OpenForAppend(options_.ip_log_path, "Cannot open IP log ", &problems);
  }
  if (error != nullptr) *error = problems;
  return problems.empty();
}

void TActivityLog::Start() {
  {
    TMutexLock lock(queue_mutex_);
    running_ = true;
    stopping_ = false;
  }
  thread_done_.store(false);
  thread_ = std::thread([this] { ThreadRun(); });
  g_active_log.store(this, std::memory_order_release);
}

void TActivityLog::Stop() {
  TActivityLog* self = this;
  g_active_log.compare_exchange_strong(self, nullptr);
  if (!thread_.joinable()) return;
  {
    TMutexLock lock(queue_mutex_);
    running_ = false;
    stopping_ = true;
  }
  queue_wake_.notify_all();
  // The log thread waits for the main thread to write each hand-over, so the
  // caller keeps serving them until the thread has written everything.
  while (!thread_done_.load()) loop_.RunPending();
  thread_.join();
  loop_.RunPending();
}

void TActivityLog::CloseFiles() {
  if (log_file_ != nullptr) {
    std::fclose(log_file_);
    log_file_ = nullptr;
  }
  TMutexLock lock(ip_mutex_);
  if (ip_file_ != nullptr) {
    std::fclose(ip_file_);
    ip_file_ = nullptr;
  }
}

bool TActivityLog::Post(std::string_view message) {
  // Copied (at most kLogMessageLimit bytes and the marker) before the lock,
  // so the lock covers a move.
  return PostCut(CutLogMessage(message));
}

bool TActivityLog::PostCut(std::string line) {
  {
    TMutexLock lock(queue_mutex_);
    if (!running_ || queue_.size() >= options_.queue_limit) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    if (queue_.size() > 1) return true;  // the thread has been woken already
  }
  queue_wake_.notify_one();
  return true;
}

std::size_t TActivityLog::DroppedCount() {
  TMutexLock lock(queue_mutex_);
  return dropped_;
}

std::size_t TActivityLog::QueueDepth() {
  TMutexLock lock(queue_mutex_);
  return queue_.size();
}

namespace {
constexpr std::chrono::milliseconds kHandOverPause{1};
}  // namespace

void TActivityLog::ThreadRun() {
  std::vector<std::string> batch;
  for (;;) {
    {
      TMutexLock lock(queue_mutex_);
      while (queue_.empty() && !stopping_) lock.Wait(queue_wake_);
      if (queue_.empty()) break;  // stopping, and everything handed over
      batch.swap(queue_);
    }
    // Everything queued goes over in one hand-over, in order; the main thread
    // writes it while new lines collect in the (now empty) queue.
    std::promise<void> written;
    std::future<void> done = written.get_future();
    loop_.Post([this, &batch, &written] {
      for (const std::string& line : batch) AppendCutLine(line);
      // Standard output may be a file or a pipe: each batch is shown whole.
      if (options_.mirror_to_stdout) std::fflush(stdout);
      WriteOutAfterHandOver();
      written.set_value();
    });
    done.wait();
    batch.clear();
    // A pause after every hand-over lets lines collect, so that a busy
    // server hands over a batch per pass instead of waking two threads for
    // every line.
    std::this_thread::sleep_for(kHandOverPause);
  }
  thread_done_.store(true);
}

void TActivityLog::WriteOutAfterHandOver() {
  if (log_file_ == nullptr) return;
  bool queue_empty;
  {
    TMutexLock lock(queue_mutex_);
    queue_empty = queue_.empty();
  }
  // Under steady traffic the queue may never be found empty; the file is
  // still written out once a second.
  if (queue_empty ||
      std::chrono::steady_clock::now() - last_write_out_ >= std::chrono::seconds(1)) {
    WriteOut();
  }
}

void TActivityLog::WriteOut() {
  std::fflush(log_file_);
  last_write_out_ = std::chrono::steady_clock::now();
}

void TActivityLog::AppendLogLine(std::string_view message) {
  if (message.size() > kLogMessageLimit) {
    AppendCutLine(CutLogMessage(message));
  } else {
    AppendCutLine(message);
  }
}

void TActivityLog::AppendCutLine(std::string_view message) {
  std::string text = HostToUtf8(OneLine(message));
  // Stamps are cached per second: a busy server writes thousands of lines a
  // second and localtime_r is not free.
  std::time_t now = std::time(nullptr);
  if (now != stamp_second_) {
    stamp_second_ = now;
    stamp_text_ = FormatStamp(now);
  }
  const std::string& stamp = stamp_text_;

  if (memo_.size() > options_.memo_limit) {
    std::size_t drop = std::min(options_.memo_trim, memo_.size());
    memo_.erase(memo_.begin(), memo_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  std::string line;
  line.reserve(stamp.size() + 2 + text.size() + 1);
  line.append(stamp).append(": ").append(text);
  memo_.push_back(line);
  line.push_back('\n');
  if (options_.mirror_to_stdout) std::fwrite(line.data(), 1, line.size(), stdout);

  const bool at_once = WritesOutAtOnce(message);
  if (log_file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), log_file_);
    if (at_once) WriteOut();
  }
  if (options_.mirror_to_stdout && at_once) std::fflush(stdout);
}

void TActivityLog::WriteIpLog(std::string_view address) {
  std::string line = LogStamp();
  line.append(": ").append(address).push_back('\n');
  TMutexLock lock(ip_mutex_);
  if (ip_file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), ip_file_);
  std::fflush(ip_file_);
}

}  // namespace velmora
