// Files of the HTML directory over the wire: pages, index pages, content
// types, and the refusals (names, climbing out, symbolic links, the server's
// own files by identity).

#include <gtest/gtest.h>

#include <string>

#include "support/GatewayServer.h"

namespace velmora::test {
namespace {

TEST(GatewayFilesTest, PagesAndRefusals) {
  TGatewayServer server("files");
  ASSERT_TRUE(server.Started());
  TServerProcess& process = server.Process();
  // The files are written after the server started and are still served or refused.
  process.WriteFile("html/docs/index.html", "docs index");
  process.WriteFile("html/style.css", "body{}");
  process.WriteFile("html/data.xyz1", "data");
  // A file with a command's name is served as a file; the log check at the end shows no command
  // lookup for it.
  process.WriteFile("html/logout", "a file named logout");
  process.WriteFile("html/myip.log", "x");
  process.WriteFile("html/WebServer.INI", "x");
  process.WriteFile("outside.txt", "outside");
  // link.txt leads out of html and shop-link to the database; both names look plain yet are
  // refused.
  fs::create_symlink("../outside.txt", process.Dir() / "html/link.txt");
  fs::create_symlink("../shop.db", process.Dir() / "html/shop-link");
  // copy.dat is shop.db under another name with no link to follow, so its refusal cannot rest on
  // the name or on symlink checks.
  fs::create_hard_link(process.Dir() / "shop.db", process.Dir() / "html/copy.dat");

  const struct {
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html", "<html>index</html>"},
      {"/index.html", 200, "text/html", "<html>index</html>"},
      {"/docs/", 200, "text/html", "docs index"},
      {"/docs", 400, "text/plain", "The requested URL /docs was not found on this server."},
      {"/style.css", 200, "text/css", "body{}"},
      {"/data.xyz1", 200, "application/octet-stream", "data"},
      {"/logout", 200, "application/octet-stream", "a file named logout"},
      {"/myip.log", 401, "text/plain", "File cannot be downloaded"},
      {"/WebServer.INI", 401, "text/plain", "File cannot be downloaded"},
      {"/../outside.txt", 401, "text/plain", "File cannot be downloaded"},
      {"/%2E%2E/outside.txt", 401, "text/plain", "File cannot be downloaded"},
      {"/docs/../../outside.txt", 401, "text/plain", "File cannot be downloaded"},
      {"/link.txt", 401, "text/plain", "File cannot be downloaded"},
      {"/shop-link", 401, "text/plain", "File cannot be downloaded"},
      {"/copy.dat", 401, "text/plain", "File cannot be downloaded"},
  };
  // Each answer, refusals included, must also carry nosniff.
  for (const auto& c : cases) {
    const THttpAnswer answer = server.Get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff") << c.target;
  }
  const THttpAnswer page = server.Get("/");
  // Pages carry no Content-Security-Policy header.
  EXPECT_EQ(page.Header("Content-Security-Policy"), "") << "pages load their own scripts";
  const THttpAnswer head = Request(server.Port(), "HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // 18 is the length of "<html>index</html>" (6 + 5 + 7): HEAD reports the GET length and sends no
  // body.
  EXPECT_EQ(head.Header("Content-Length"), "18");

  const std::string log = server.StopAndLog();
  EXPECT_TRUE(LogHasInOrder(
      log, {"Sent /index.html to 127.0.0.1 (SessionID: " + page.SessionCookie() + ")"}));
  // The climbing request is logged with its path joined onto "html/".
  EXPECT_NE(log.find(": File html/../outside.txt not allowed to be downloaded (SessionID: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error: Command not found: /logout"), std::string::npos);
  // "/docs" without a slash is looked up as a command, logged as not found and answered with the
  // 400 above.
  EXPECT_TRUE(LogHasInOrder(log, {"Error: Command not found: /docs"}));
}

}  // namespace
}  // namespace velmora::test
