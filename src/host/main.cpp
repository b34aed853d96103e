// webserver: runs the server in the current folder until SIGINT or SIGTERM.

#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "host/MainForm.h"

namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  char* resolved = ::realpath("/proc/self/exe", buffer);
  return resolved != nullptr ? std::string(resolved) : std::string();
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  // Signals are taken by one thread with sigwait; every other thread
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
#if !VELMORA_WITH_MIMALLOC  // glibc's malloc; mimalloc needs no settings
  // Workbook commands build and free tens of MiB per request. Keeping freed
  // memory (up to 128 MiB unreturned, blocks below 32 MiB from the heap)
  // spares the kernel faulting the same pages in again on every export.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // One arena for all threads: after a request with a large body the HTTP
  // layer hands kept memory back (malloc_trim), and glibc can hand back the
  // free top of the main arena only; in a thread's own arena it would stay
  // resident. Small blocks still come from each thread's cache.
  mallopt(M_ARENA_MAX, 1);
#endif

  velmora::TForm_Main::TOptions options;
  const std::string exe = ExecutablePath();
  const std::size_t slash = exe.rfind('/');
  options.executable_folder = slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
  options.executable_name = slash == std::string::npos ? "webserver" : exe.substr(slash + 1);

  velmora::TForm_Main form(options);
  std::thread signal_thread([&form, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    form.RequestStop();
  });
  form.FormCreate();
  form.FormActivate();
  form.Run();
  // The signal thread is still waiting when the loop ended another way.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return 0;
}
