/*
 * Splits a command line into arguments by Windows quoting rules, finds the program in the given
 * folders and then in PATH, and runs it with posix_spawn, waiting for it to end. RunAndWait calls
 * SplitCommandLine and FindProgram in turn and reports each failure through TRunResult.error, with
 * started set only once the process exists.
 */
#include "maintenance/RunAndWait.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmora {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  // A blank line yields no arguments, which RunAndWait reports as an empty command line.
  if (i == n) return args;

  // The program name knows no escapes: quotes only delimit it.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program += line[i++];
    // A program name whose quote never closes runs to the end of the line.
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      // For example a\\\"b (three backslashes, then a quote) gives a\"b: one backslash from the
      // pair, then a literal quote from the odd one.
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < n && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the branch below.
        } else {
          arg.append(backslashes, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes a doubled quote is one literal quote, so "x""y" gives x"y.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string FindProgram(std::string_view program, const std::vector<std::string>& folders) {
  if (program.empty()) return {};
  // Such a path is returned without checking that it exists; posix_spawn then reports the failure.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::vector<std::string> search = folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      // An empty entry means the current folder, which is never searched.
      if (!folder.empty()) search.emplace_back(folder);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string folder : search) {
    if (folder.empty()) continue;
    // Adding the missing slash lets folders be given with or without a trailing one.
    if (folder.back() != '/') folder += '/';
    std::string candidate = folder + std::string(program);
    // Only a regular file this process may execute counts, so a folder of the same name is passed
    // over.
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

TRunResult RunAndWait(std::string_view command_line,
                      const std::vector<std::string>& program_folders) {
  TRunResult result;
  std::vector<std::string> args = SplitCommandLine(command_line);
  // An empty quoted program name, as in "" x, fails here too.
  if (args.empty() || args[0].empty()) {
    result.error = "empty command line";
    return result;
  }
  const std::string path = FindProgram(args[0], program_folders);
  if (path.empty()) {
    result.error = args[0] + ": program not found";
    return result;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into args, which outlives the posix_spawn call below.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Standard input and output go to /dev/null; descriptor 2 stays the server's standard error.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Sockets, logs and database files of the server stay with the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Process group 0 gives the child a group of its own, so signals sent to the server's group do
  // not reach it.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Signals the server blocks or ignores are the child's defaults again.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    result.error = path + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For example a child ended by SIGTERM (15) reports 143.
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace velmora
