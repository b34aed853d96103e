#pragma once
// Runs the real webserver binary in a temporary folder of its own, for
// end-to-end tests: write its webserver.ini and files, start it, wait for a
// line in its output, stop it with SIGTERM, read its log.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpClient.h"

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

inline std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

inline bool CanConnect(int port) {
  const int fd = ConnectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class TServerProcess {
 public:
  explicit TServerProcess(const std::string& name) {
    dir_ = fs::temp_directory_path() / ("velmora_e2e_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TServerProcess() {
    Stop();
    if (std::getenv("VELMORA_KEEP_E2E") == nullptr) fs::remove_all(dir_);
  }

  const fs::path& Dir() const { return dir_; }
  void WriteFile(const std::string& name, const std::string& content) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Starts the server with the folder as its current directory and
  // `arguments` on its command line.
  void Start(const std::vector<std::string>& arguments = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = {const_cast<char*>(VELMORA_WEBSERVER_PATH)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VELMORA_WEBSERVER_PATH, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string Stdout() const { return ReadWholeFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return ReadWholeFile(dir_ / "stderr.txt"); }
  std::string Log() const { return ReadWholeFile(dir_ / "webserver.log"); }

  // Waits until `text` appears in standard output (up to `seconds`).
  bool WaitForOutput(const std::string& text, int seconds = 30) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM and wait; returns the exit status (-1 when it had to be killed).
  int Stop(int seconds = 30) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    return WaitForExit(seconds);
  }

  // Waits for the process to end by itself (SIGKILL after `seconds`);
  // returns the exit status (-1 when it had to be killed).
  int WaitForExit(int seconds = 30) {
    if (pid_ <= 0) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = -1;
    return exit_status_;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace velmora::test
