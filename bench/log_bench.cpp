// Activity log throughput: 8 threads write through WriteLog while the main
// thread writes the file.
//
//   log_bench            runs every workload, each in a child process
//   log_bench paced      200,000 lines/s in total for 5 s: all must arrive
//   log_bench unpaced    as fast as the writers can for 5 s
//   log_bench onebyone   the reference: a log thread that hands over one
//                        line per 1 ms pass
//
// Each workload prints lines/s that reached the file, lines dropped at the
// queue's bound, whether every thread's lines arrived in order, and the
// process's peak memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;
constexpr double kSeconds = 5.0;

struct TResult {
  long long posted = 0;
  long long written = 0;
  long long dropped = 0;
  bool in_order = true;
  double seconds = 0;
};

// Counts lines in the log file and checks that each thread's numbers rise by one.
void Verify(const std::string& path, TResult* result) {
  std::ifstream in(path);
  std::vector<long long> next(kThreads, 0);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find(": t");
    if (at == std::string::npos) continue;
    int thread = 0;
    long long index = 0;
    if (std::sscanf(line.c_str() + at + 3, "%d %lld", &thread, &index) != 2) continue;
    if (thread < 0 || thread >= kThreads) continue;
    if (index < next[thread]) result->in_order = false;
    next[thread] = index + 1;
    ++result->written;
  }
}

long PeakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TResult RunLog(const std::string& path, double lines_per_second_total) {
  velmora::TMainLoop loop;
  velmora::TActivityLog::TOptions options;
  options.log_path = path;
  options.ip_log_path = path + ".ip";
  options.mirror_to_stdout = false;
  velmora::TActivityLog log(loop, options);
  log.OpenFiles(nullptr);
  log.Start();

  std::atomic<bool> stop{false};
  std::atomic<long long> posted{0};
  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string prefix = "t" + std::to_string(t) + " ";
      long long count = 0;
      const double per_thread = lines_per_second_total / kThreads;
      for (long long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (per_thread > 0) {
          // Paced: line i is due at start + i / rate.
          auto due = start + std::chrono::duration<double>(static_cast<double>(i) / per_thread);
          std::this_thread::sleep_until(due);
        }
        velmora::WriteLog(prefix + std::to_string(i) + " GET /getxml?sql=select+1 HTTP/1.1");
        ++count;
      }
      posted += count;
    });
  }
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (std::thread& w : writers) w.join();
    loop.Post([&] {
      log.Stop();
      loop.Quit();
    });
  });
  loop.Run(nullptr, 1000);
  timer.join();
  TResult result;
  result.posted = posted.load();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.dropped = static_cast<long long>(log.DroppedCount());
  log.CloseFiles();
  Verify(path, &result);
  return result;
}

// The reference design: the log thread takes one line per pass and sleeps
// 1 ms after each pass; the bounded queue drops what does not fit.
TResult RunOneByOne(const std::string& path) {
  std::mutex mutex;
  std::vector<std::string> queue;
  std::size_t head = 0;
  long long dropped = 0;
  long long posted_total = 0;
  std::atomic<bool> stop{false};
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::thread log_thread([&] {
    while (!stop.load()) {
      std::string line;
      bool have = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (head < queue.size()) {
          line = std::move(queue[head++]);
          have = true;
        }
      }
      if (have) {
        line = velmora::LogStamp() + ": " + line + "\n";
        std::fwrite(line.data(), 1, line.size(), file);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string prefix = "t" + std::to_string(t) + " ";
      for (long long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        ++posted_total;
        if (queue.size() - head >= 100000) {
          ++dropped;
          continue;
        }
        queue.push_back(prefix + std::to_string(i));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (std::thread& w : writers) w.join();
  log_thread.join();
  std::fclose(file);
  TResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.dropped = dropped;
  result.posted = posted_total;
  Verify(path, &result);
  return result;
}

int RunMode(const std::string& mode) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora_log_bench_" + mode + ".log")).string();
  std::filesystem::remove(path);
  TResult r;
  if (mode == "paced") {
    r = RunLog(path, 200000);
  } else if (mode == "unpaced") {
    r = RunLog(path, 0);
  } else if (mode == "onebyone") {
    r = RunOneByOne(path);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".ip");
  std::printf(
      "%-9s lines_posted=%lld lines_written=%lld lines_per_s=%.0f dropped=%lld in_order=%s "
      "peak_rss_mib=%.1f\n",
      mode.c_str(), r.posted, r.written, static_cast<double>(r.written) / r.seconds, r.dropped,
      r.in_order ? "yes" : "NO", PeakMemoryKiB() / 1024.0);
  std::fflush(stdout);
  std::ofstream(std::filesystem::temp_directory_path() / ("velmora_log_bench_" + mode + ".rate"))
      << static_cast<double>(r.written) / r.seconds;
  return 0;
}

double ReadRate(const std::string& mode) {
  const auto path =
      std::filesystem::temp_directory_path() / ("velmora_log_bench_" + mode + ".rate");
  double rate = 0;
  std::ifstream(path) >> rate;
  std::filesystem::remove(path);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return RunMode(argv[1]);
  // One child process per workload, so each peak memory figure is its own.
  for (const char* mode : {"paced", "unpaced", "onebyone"}) {
    pid_t pid = fork();
    if (pid == 0) _exit(RunMode(mode));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  const double unpaced = ReadRate("unpaced");
  const double one_by_one = ReadRate("onebyone");
  ReadRate("paced");
  if (one_by_one > 0) {
    std::printf("ratio unpaced / onebyone (lines per second reaching the file): %.0fx\n",
                unpaced / one_by_one);
  }
  std::printf(
      "goal (paced): lines_written = lines_posted (about 1,000,000), dropped = 0, "
      "in_order = yes; unpaced lines_per_s is the ceiling, onebyone the old design's\n");
  return 0;
}
