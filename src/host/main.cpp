// webserver: runs the server in its working folder (the current folder, or
// the one --workdir names) until SIGINT or SIGTERM. Started by systemd with
// Type=notify, it reports when it is ready and when it stops.

#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "host/MainForm.h"
#include "text/Tools.h"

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

constexpr std::string_view kUsage =
    "Usage: webserver [--workdir FOLDER]\n"
    "       webserver --version | --help\n"
    "\n"
    "Runs the Velmora Web Server in its working folder until SIGINT or SIGTERM:\n"
    "it reads webserver.ini there and writes webserver.log, IP.log and its files\n"
    "there.\n"
    "\n"
    "  --workdir FOLDER  the working folder (default: the current folder);\n"
    "                    also --workdir=FOLDER\n"
    "  --version         print the version and exit\n"
    "  --help, -h        print this text and exit\n";

// What the command line asks for.
struct TCommandLine {
  enum class TAction { kRun, kVersion, kHelp, kBad } action = TAction::kRun;
  std::string workdir;  // empty: the current folder
  std::string error;    // for kBad
};

TCommandLine ParseCommandLine(int argc, char** argv) {
  TCommandLine line;
  auto bad = [&line](std::string error) {
    line.action = TCommandLine::TAction::kBad;
    line.error = std::move(error);
    return line;
  };
  bool have_workdir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      line.action = TCommandLine::TAction::kHelp;
    } else if (argument == "--version") {
      if (line.action != TCommandLine::TAction::kHelp)
        line.action = TCommandLine::TAction::kVersion;
    } else if (argument == "--workdir" || argument.starts_with("--workdir=")) {
      if (have_workdir) return bad("--workdir is given twice");
      std::string_view folder;
      if (argument == "--workdir") {
        if (i + 1 == argc) return bad("--workdir needs a folder");
        folder = argv[++i];
      } else {
        folder = argument.substr(std::string_view("--workdir=").size());
      }
      if (folder.empty()) return bad("--workdir needs a folder");
      line.workdir = std::string(folder);
      have_workdir = true;
    } else if (argument.starts_with("-")) {
      return bad("unknown option '" + std::string(argument) + "'");
    } else {
      return bad("unexpected argument '" + std::string(argument) + "'");
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const TCommandLine command_line = ParseCommandLine(argc, argv);
  switch (command_line.action) {
    case TCommandLine::TAction::kBad:
      std::fprintf(stderr, "webserver: %s\nTry 'webserver --help' for more information.\n",
                   command_line.error.c_str());
      return 2;
    case TCommandLine::TAction::kHelp:
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    case TCommandLine::TAction::kVersion:
      std::printf("Velmora Web Server %s\n", velmora::VersionText().c_str());
      return 0;
    case TCommandLine::TAction::kRun:
      break;
  }
  if (!command_line.workdir.empty() && ::chdir(command_line.workdir.c_str()) != 0) {
    std::fprintf(stderr, "webserver: cannot work in '%s': %s\n", command_line.workdir.c_str(),
                 std::strerror(errno));
    return 1;
  }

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
    sd_notify(0, "STOPPING=1");
    form.RequestStop();
  });
  form.FormCreate();
  form.FormActivate();
  // Without a service manager (no NOTIFY_SOCKET) this does nothing.
  sd_notify(0, "READY=1");
  form.Run();
  // The signal thread is still waiting when the loop ended another way.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return 0;
}
