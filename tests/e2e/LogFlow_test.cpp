// The activity log of the real server while it runs: lines reach
// webserver.log without waiting for the stop, they flow while start-up
// still waits for a database, and IP.log is kept when the log file cannot
// be opened.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/GatewayServer.h"
#include "support/HttpClient.h"
#include "support/ServerProcess.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `read` for `text` for up to `seconds`.
template <class Read>
bool Appears(const Read& read, const std::string& text, double seconds = 2) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (read().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A TCP port on 127.0.0.1 that takes no connection and refuses none: its
// listening socket has a backlog of 0 and one connection fills it, so the
// SYNs of further ones are dropped and their connect waits for its
// time-out. Release() closes it; a waiting connect is then refused at its
// next SYN (about a second later). The sockets are not inherited by the
// server, or closing them here would not close them.
class TBlackHole {
 public:
  TBlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~TBlackHole() { Release(); }
  int Port() const { return port_; }
  void Release() {
    if (listener_ >= 0) ::close(listener_);
    if (filler_ >= 0) ::close(filler_);
    listener_ = filler_ = -1;
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Writes the files of a server without databases that serves html/index.html;
// returns its port.
int WritePlainServer(TServerProcess& server) {
  const int port = FreePort();
  server.WriteFile("webserver.ini",
                   "Port=" + std::to_string(port) + "\nHTMLDirectory=html\nDatabaseCount=0\n");
  server.WriteFile("html/index.html", "<html>index</html>");
  return port;
}

TEST(LogFlowTest, TheLogFileFollowsTheRunningServer) {
  TServerProcess server("follow");
  const int port = WritePlainServer(server);
  server.Start();
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized.")) << server.Stderr();

  // One ordinary request: no line of it says "Error", and together they are
  // far less than the file's buffer.
  EXPECT_EQ(Request(port, "GET", "/index.html?follow=1").status, 200);
  EXPECT_TRUE(Appears([&] { return server.Log(); }, "GET /index.html?follow=1 HTTP/1.1"))
      << server.Log();
  EXPECT_TRUE(Appears([&] { return server.Log(); }, "Web Server initialized.")) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

TEST(LogFlowTest, LinesFlowWhileStartUpWaitsForADatabase) {
  TBlackHole black_hole;
  TServerProcess server("startup");
  ExecSqlite(server.Dir() / "good.db", "CREATE TABLE t (x INTEGER)");
  server.WriteFile("webserver.ini",
                   "DatabaseCount=2\n"
                   "DatabaseType1=sqlite-3\nDatabaseName1=good.db\n"
                   "DatabaseType2=mysql-5\nDatabaseServerIP2=127.0.0.1:" +
                       std::to_string(black_hole.Port()) +
                       "\nDatabaseName2=slow\nDatabaseUser2=nobody\n");
  server.Start();

  // The second database holds start-up for its connect time-out; the lines
  // before it are shown and written meanwhile.
  ASSERT_TRUE(
      Appears([&] { return server.Stdout(); }, "Database connection to good initialized", 5))
      << server.Stdout();
  EXPECT_TRUE(Appears([&] { return server.Log(); }, "Database connection to good initialized"))
      << server.Log();
  EXPECT_EQ(server.Stdout().find("Web Server initialized."), std::string::npos)
      << "start-up ended before the slow database was given up";
  EXPECT_EQ(server.Stdout().rfind("Velmora Web Server ", 0), 0u) << "the caption comes first";

  black_hole.Release();
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized.", 12)) << server.Stdout();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(LogHasInOrder(server.Log(),
                            {"Obtained connection to good (SessionID: init1)",
                             "Released connection from good (SessionID: init1)",
                             "Database connection to good initialized", "Web Server initialized."}))
      << server.Log();
  EXPECT_NE(server.Log().find("Error: Database connection to slow failed: "), std::string::npos)
      << server.Log();
}

TEST(LogFlowTest, IpLogIsKeptWhenTheLogFileCannotBeOpened) {
  TServerProcess server("nolog");
  const int port = WritePlainServer(server);
  fs::create_directories(server.Dir() / "webserver.log");  // a folder cannot be opened as a file
  server.Start();
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized.")) << server.Stderr();
  EXPECT_EQ(Request(port, "GET", "/index.html").status, 200);
  EXPECT_TRUE(Appears([&] { return ReadWholeFile(server.Dir() / "IP.log"); }, ": 127.0.0.1\n"));
  EXPECT_TRUE(Appears([&] { return server.Stdout(); }, "GET /index.html HTTP/1.1"));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Stderr().find("Cannot open log file webserver.log"), std::string::npos)
      << server.Stderr();
}

}  // namespace
}  // namespace velmora::test
