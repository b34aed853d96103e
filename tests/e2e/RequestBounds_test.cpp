// Bounds per request, end to end: the memory that requests with large bodies
// take while they run and keep afterwards, and the ceiling on live HTTP
// sessions (a session ended by it logs its login out, as an idle one does).

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/GatewayServer.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif

namespace velmora::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr long kMiB = 1024 * 1024;

// The webserver process running in `dir` (found by its current folder), or 0.
pid_t ServerPid(const fs::path& dir) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const fs::path cwd = fs::read_symlink("/proc/" + name + "/cwd", error);
    const fs::path exe = fs::read_symlink("/proc/" + name + "/exe", error);
    if (!error && cwd == dir && exe.filename() == "webserver") {
      found = static_cast<pid_t>(std::stol(name));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

struct TMemory {
  long resident = 0;  // VmRSS, bytes
  long peak = 0;      // VmHWM, bytes
};

TMemory ReadMemory(pid_t pid) {
  TMemory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = 0;
  std::string unit;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kib >> unit) memory.resident = kib * 1024;
    if (key == "VmHWM:" && status >> kib >> unit) memory.peak = kib * 1024;
  }
  return memory;
}

// A server with no database in a folder of its own, Debug off (its
// "PostStream:" line would be one more text as large as the body).
class TPlainServer {
 public:
  explicit TPlainServer(const std::string& name) : server_(name), port_(FreePort()) {
    server_.WriteFile("webserver.ini", "Port=" + std::to_string(port_) +
                                           "\nHTMLDirectory=html\nDebug=no\nDatabaseCount=0\n");
    server_.WriteFile("html/index.html", "<html>index</html>");
    if (kAddressSanitizer) {
      // Freed blocks go back at once instead of waiting in the quarantine,
      // so that the figures are those of what the server holds.
      const char* options = std::getenv("ASAN_OPTIONS");
      const std::string saved = options != nullptr ? options : "";
      ::setenv("ASAN_OPTIONS",
               (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
      server_.Start();
      ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
      server_.Start();
    }
    started_ = server_.WaitForOutput("Web Server initialized.");
    pid_ = ServerPid(server_.Dir());
  }
  bool Started() const { return started_ && pid_ != 0; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  TServerProcess& Process() { return server_; }

 private:
  TServerProcess server_;
  int port_;
  bool started_ = false;
  pid_t pid_ = 0;
};

// A request's memory: its body and, while it runs, the copies that the
// commands need; the buffers a request fills are not kept afterwards. The
// constant covers the allocator's and the sanitizer's own growth and the
// stacks of the connection threads.
TEST(RequestBoundsTest, LargeBodiesCostTheirCopiesAndAreNotKept) {
  constexpr long kBody = 20 * kMiB;
  constexpr long kConstant = 16 * kMiB;
  struct TCase {
    const char* what;
    const char* path;
    int copies;  // the body and the texts taken from it, at most, at one time
    const char* answer;
  };
  const TCase cases[] = {
      // The HTTP layer and the dispatcher: the body and the session id.
      {"unknown path", "/nosuchcommand", 2,
       "The requested URL /nosuchcommand was not found on this server."},
      // /logout adds the session list's lookup, which copies nothing.
      {"logout", "/logout", 2,
       "<return><status>400</status><error>Error: User not logged in!</error></return>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPlainServer server(std::string("bounds_") + (c.path + 1));
    ASSERT_TRUE(server.Started()) << server.Process().Stdout() << server.Process().Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TMemory before = ReadMemory(server.Pid());
    ASSERT_GT(before.resident, 0);

    const std::string body = "session=" + std::string(kBody - 8, 'a');
    for (int i = 0; i < 3; ++i) {
      const THttpAnswer answer = Request(server.Port(), "POST", c.path, body);
      ASSERT_NE(answer.status, 0) << "request " << i;
      EXPECT_EQ(answer.body, c.answer);
    }
    // The memory goes back after the answer is out: wait for it a little.
    TMemory after = ReadMemory(server.Pid());
    for (int i = 0; i < 100 && after.resident - before.resident > kConstant; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      after = ReadMemory(server.Pid());
    }
    const long peak_growth = after.peak - before.resident;
    const long kept = after.resident - before.resident;
    EXPECT_LE(peak_growth, c.copies * kBody + kConstant)
        << "peak grew by " << peak_growth / kMiB << " MiB";
    EXPECT_LE(kept, kConstant) << "kept " << kept / kMiB << " MiB";
    RecordProperty(std::string(c.what) + " peak growth MiB", std::to_string(peak_growth / kMiB));
    RecordProperty(std::string(c.what) + " kept MiB", std::to_string(kept / kMiB));
    EXPECT_EQ(server.Process().Stop(), 0);
  }
}

// A multipart body (an upload) is written to a file as it arrives, so even a
// large one costs a constant: here 64 MiB, sent three times, answered after
// the whole body was read.
TEST(RequestBoundsTest, MultipartBodiesAreSpooledNotHeld) {
  constexpr long kBody = 64 * kMiB;
  constexpr long kConstant = 16 * kMiB;
  TPlainServer server("bounds_multipart");
  ASSERT_TRUE(server.Started()) << server.Process().Stdout() << server.Process().Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const TMemory before = ReadMemory(server.Pid());
  const std::string body = "--B\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           std::string(kBody, 'u') + "\r\n--B--\r\n";
  for (const char* path : {"/nosuchcommand", "/upload", "/importexcel"}) {
    const THttpAnswer answer = Request(server.Port(), "POST", std::string(path) + "?session=nobody",
                                       body, "multipart/form-data; boundary=B");
    EXPECT_EQ(answer.status, path == std::string("/nosuchcommand") ? 400 : 200) << path;
  }
  const TMemory after = ReadMemory(server.Pid());
  const long peak_growth = after.peak - before.resident;
  EXPECT_LE(peak_growth, kConstant) << "peak grew by " << peak_growth / kMiB << " MiB";
  RecordProperty("multipart peak growth MiB", std::to_string(peak_growth / kMiB));
  EXPECT_EQ(server.Process().Stop(), 0);
}

// A body that never arrives whole (the client leaves after 20 of 30 MiB)
// is not kept either.
TEST(RequestBoundsTest, BodiesCutShortAreNotKept) {
  constexpr long kConstant = 16 * kMiB;
  TPlainServer server("bounds_cut");
  ASSERT_TRUE(server.Started()) << server.Process().Stdout() << server.Process().Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const TMemory before = ReadMemory(server.Pid());
  for (int i = 0; i < 3; ++i) {
    const int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /logout HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(30 * kMiB) + "\r\n\r\nsession=";
    ASSERT_TRUE(SendAll(fd, head + std::string(20 * kMiB, 'a')));
    ::close(fd);
  }
  TMemory after = ReadMemory(server.Pid());
  for (int i = 0; i < 100 && after.resident - before.resident > kConstant; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = ReadMemory(server.Pid());
  }
  EXPECT_LE(after.resident - before.resident, kConstant)
      << "kept " << (after.resident - before.resident) / kMiB << " MiB";
  EXPECT_EQ(server.Process().Stop(), 0);
  EXPECT_EQ(CountLogLines(server.Process().Log(), "POST /logout"), 0u) << "no request ran";
}

// With MaxHttpSessions=2, a third session ends the least recently joined
// one through the end event, which logs its login out.
TEST(RequestBoundsTest, SessionCeilingEndsTheLeastRecentlyJoinedAndItsLogin) {
  TGatewayOptions options;
  options.with_mysql = false;
  options.extra_ini = "MaxHttpSessions=2\n";
  TGatewayServer server("session_ceiling", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stdout();
  const int port = server.Port();

  // A front end with a cookie jar logs in under its HTTP session's id.
  const THttpAnswer login =
      Request(port, "POST", "/login", Form({{"user", "alice"}, {"password", "secret"}}));
  const std::string cookie = login.SessionCookie();
  ASSERT_EQ(cookie.size(), 15u);
  ASSERT_NE(login.body.find("<status>1</status>"), std::string::npos) << login.body;
  // Joined again: still logged in, and now the most recently joined.
  const THttpAnswer checked =
      Request(port, "POST", "/getxml", Form({{"database", "shop"}, {"sql", "select 1 as x"}}),
              "application/x-www-form-urlencoded", cookie);
  EXPECT_EQ(checked.SessionCookie(), "") << "joined, not started";
  EXPECT_EQ(checked.body.find("<status>401</status>"), std::string::npos) << checked.body;

  // One client without a cookie jar: two sessions live, nothing ends.
  const THttpAnswer first_anonymous = Request(port, "GET", "/index.html");
  EXPECT_EQ(first_anonymous.status, 200);
  // Another: the login's session is now the least recently joined and ends.
  const THttpAnswer second_anonymous = Request(port, "GET", "/index.html");
  EXPECT_EQ(second_anonymous.status, 200);

  const THttpAnswer after =
      Request(port, "POST", "/logout", "", "application/x-www-form-urlencoded", cookie);
  EXPECT_EQ(after.SessionCookie().size(), 15u) << "the old cookie starts a new session";
  EXPECT_EQ(after.body,
            "<return><status>400</status><error>Error: User not logged in!</error></return>");

  const std::string log = server.StopAndLog();
  EXPECT_EQ(CountLogLines(log, "User alice logged in (SessionID: " + cookie + ")"), 1u);
  EXPECT_EQ(CountLogLines(log, "User not logged in (SessionID: "), 1u);
  // Every session started wrote its IP.log line: the login's, two anonymous
  // ones, and the one the old cookie started.
  const std::string ip_log = ReadWholeFile(server.Process().Dir() / "IP.log");
  EXPECT_EQ(std::count(ip_log.begin(), ip_log.end(), '\n'), 4) << ip_log;
}

}  // namespace
}  // namespace velmora::test
