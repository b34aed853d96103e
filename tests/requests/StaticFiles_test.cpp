#include "requests/StaticFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "requests/HttpServer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using TKind = TStaticFileDecision::TKind;

// A temporary tree:
//   html/           the HTML directory, with pages, refused names, links and
//                   a protected database reached under several names
//   site -> html    the same folder through a symbolic link
//   secret.txt, outside/file.txt   files outside the HTML directory
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("static_files_test_" + std::to_string(getpid()));
    fs::remove_all(root_);
    html_ = root_ / "html";
    for (const char* dir : {"docs", "emptydir", "C:", "index.html.d", "sub"}) {
      fs::create_directories(html_ / dir);
    }
    fs::create_directories(root_ / "outside");
    for (const char* file :
         {"index.html", "page.js", "style.css", "noext", "data.unknownext", "docs/index.html",
          "docs/guide.txt", "report", "reportindex.html", "myip.log", "WebServer.INI",
          "LibMySQL50.dll", "C:/x.txt", "index.html.d/index.html", "webserver.inindex.html",
          "shop.db", "shop.db-wal", "settings.txt", "sub/page.txt"}) {
      Write(html_ / file, std::string("content of ") + file);
    }
    Write(root_ / "secret.txt", "secret");
    Write(root_ / "outside" / "file.txt", "outside");
    fs::create_symlink("../secret.txt", html_ / "link_out");
    fs::create_symlink("../outside", html_ / "dirlink");
    fs::create_symlink("page.js", html_ / "link_in");
    fs::create_symlink("settings.txt", html_ / "link_protected");
    fs::create_symlink("html", root_ / "site");
    fs::create_hard_link(html_ / "shop.db", html_ / "copy.bin");
    ASSERT_EQ(mkfifo((html_ / "fifo").c_str(), 0600), 0);

    protected_.AddSqliteDatabase((html_ / "shop.db").string());
    protected_.Add((html_ / "settings.txt").string());
    protected_.Add((root_ / "webserver").string());  // absent: never matches
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // The whole content of an open file, read from its start.
  static std::string Contents(const TFileHandle& file) {
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t got = ::pread(file.Get(), buffer, sizeof buffer, offset);
      if (got <= 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return content;
  }

  TStaticFileDecision Decide(const std::string& html_directory, std::string_view path) const {
    const TStaticFiles files(html_directory, protected_);
    return files.Decide({.path = path,
                         .session_id = "SID",
                         .http_session_id = "HTTPSESSION0001",
                         .client_address = "127.0.0.1"});
  }

  fs::path root_;
  fs::path html_;
  TProtectedFiles protected_;
};

TEST_F(StaticFilesTest, DecidesEveryKindOfPath) {
  struct Case {
    std::string_view path;
    TKind kind;
    std::string_view served;  // kServe: the file under html/ that is sent
    std::string_view content_type = "";
    std::string_view request_path = "";  // kServe: when it differs from path
  };
  const Case cases[] = {
      // Index pages.
      {"/", TKind::kServe, "index.html", "text/html", "/index.html"},
      {"", TKind::kServe, "index.html", "text/html", "/index.html"},
      {"/index.html", TKind::kServe, "index.html", "text/html"},
      {"/docs/", TKind::kServe, "docs/index.html", "text/html", "/docs/index.html"},
      {"/docs", TKind::kNotFile, ""},
      {"/emptydir/", TKind::kNotFile, ""},
      {"/report", TKind::kServe, "reportindex.html", "text/html", "/reportindex.html"},
      // Content types.
      {"/page.js", TKind::kServe, "page.js", "application/x-javascript"},
      {"/style.css", TKind::kServe, "style.css", "text/css"},
      {"/noext", TKind::kServe, "noext", "application/octet-stream"},
      {"/data.unknownext", TKind::kServe, "data.unknownext", "application/octet-stream"},
      {"/docs\\guide.txt", TKind::kServe, "docs/guide.txt", "text/plain"},
      {"/link_in", TKind::kServe, "page.js", "application/octet-stream"},
      // Not files: the commands go on.
      {"/missing.txt", TKind::kNotFile, ""},
      {"/login", TKind::kNotFile, ""},
      {"/fifo", TKind::kNotFile, ""},
      {std::string_view("/page.js\0.txt", 13), TKind::kNotFile, ""},
      // Refused names, in any letter case and anywhere in the path.
      {"/WebServer.INI", TKind::kRefuse, ""},
      {"/myip.log", TKind::kRefuse, ""},
      {"/LibMySQL50.dll", TKind::kRefuse, ""},
      {"/webserver.in", TKind::kRefuse, ""},  // + "index.html" completes the name
      // Outside the HTML directory, by ".." or by a symbolic link.
      {"/../secret.txt", TKind::kRefuse, ""},
      {"/docs/../../secret.txt", TKind::kRefuse, ""},
      {"/sub\\..\\..\\secret.txt", TKind::kRefuse, ""},
      {"/link_out", TKind::kRefuse, ""},
      {"/dirlink/file.txt", TKind::kRefuse, ""},
      // A drive segment.
      {"/C:/x.txt", TKind::kRefuse, ""},
      // Protected files under any name.
      {"/shop.db", TKind::kRefuse, ""},
      {"/./shop.db", TKind::kRefuse, ""},
      {"/sub/../shop.db", TKind::kRefuse, ""},
      {"//shop.db", TKind::kRefuse, ""},
      {"/copy.bin", TKind::kRefuse, ""},
      {"/shop.db-wal", TKind::kRefuse, ""},
      {"/settings.txt", TKind::kRefuse, ""},
      {"/link_protected", TKind::kRefuse, ""},
  };
  // The same folder named plainly, with a final "/" and backslashes, and
  // through a symbolic link.
  const std::string directories[] = {html_.string(), root_.string() + "\\html\\",
                                     (root_ / "site").string()};
  for (const std::string& directory : directories) {
    for (const Case& c : cases) {
      SCOPED_TRACE(directory + " + " + std::string(c.path));
      const TStaticFileDecision decision = Decide(directory, c.path);
      ASSERT_EQ(decision.kind, c.kind);
      if (c.kind == TKind::kServe) {
        const std::string request_path(c.request_path.empty() ? c.path : c.request_path);
        EXPECT_EQ(decision.status, 200);
        EXPECT_EQ(decision.content_type, c.content_type);
        EXPECT_EQ(decision.file_path, fs::canonical(html_ / c.served).string());
        EXPECT_EQ(decision.size, fs::file_size(html_ / c.served));
        EXPECT_EQ(decision.request_path, request_path);
        EXPECT_EQ(decision.full_path, directory + request_path);
        EXPECT_EQ(decision.log_line,
                  "Sent " + request_path + " to 127.0.0.1 (SessionID: HTTPSESSION0001)");
      } else if (c.kind == TKind::kRefuse) {
        EXPECT_EQ(decision.status, 401);
        EXPECT_EQ(decision.body, "File cannot be downloaded");
        EXPECT_EQ(decision.content_type, "text/plain");
        EXPECT_EQ(decision.log_line.rfind("File " + directory, 0), 0u) << decision.log_line;
        EXPECT_TRUE(decision.log_line.ends_with(" not allowed to be downloaded (SessionID: SID)"))
            << decision.log_line;
      }
    }
  }
}

// What is sent is the file the decision opened and checked: a name swapped
// afterwards for a link to a protected file, a file outside, or another
// file inside changes nothing.
TEST_F(StaticFilesTest, SendsTheCheckedFileWhenTheNameIsSwappedAfterwards) {
  const fs::path targets[] = {html_ / "settings.txt", html_ / "shop.db", root_ / "secret.txt",
                              html_ / "style.css"};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    Write(html_ / "swapped.txt", "checked content");
    TStaticFileDecision decision = Decide(html_.string(), "/swapped.txt");
    ASSERT_EQ(decision.kind, TKind::kServe);
    fs::remove(html_ / "swapped.txt");
    fs::create_symlink(target, html_ / "swapped.txt");
    THttpResponse response;
    ApplyStaticFileDecision(std::move(decision), response);
    EXPECT_EQ(Contents(response.file), "checked content");
    fs::remove(html_ / "swapped.txt");
  }
}

// Each kind of file the decision serves holds its own open descriptor (and
// each refusal none).
TEST_F(StaticFilesTest, ServedDecisionsHoldTheFileOpen) {
  for (std::string_view path : {"/", "/docs/", "/report", "/link_in", "/docs\\guide.txt"}) {
    SCOPED_TRACE(path);
    TStaticFileDecision decision = Decide(html_.string(), path);
    ASSERT_EQ(decision.kind, TKind::kServe);
    ASSERT_TRUE(decision.file.IsOpen());
    struct stat opened, named;
    ASSERT_EQ(::fstat(decision.file.Get(), &opened), 0);
    ASSERT_EQ(::stat(decision.file_path.c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
  }
  for (std::string_view path : {"/link_out", "/shop.db", "/myip.log", "/missing"}) {
    EXPECT_FALSE(Decide(html_.string(), path).file.IsOpen()) << path;
  }
}

TEST_F(StaticFilesTest, DotDotThatComesBackInsideIsServed) {
  const TStaticFileDecision decision = Decide(html_.string(), "/../html/page.js");
  ASSERT_EQ(decision.kind, TKind::kServe);
  EXPECT_EQ(decision.file_path, fs::canonical(html_ / "page.js").string());
}

TEST_F(StaticFilesTest, RefusalLogLineNamesTheFullPathAsWritten) {
  const std::string directory = root_.string() + "\\html";
  const TStaticFileDecision decision = Decide(directory, "/sub\\..\\WebServer.INI");
  ASSERT_EQ(decision.kind, TKind::kRefuse);
  EXPECT_EQ(decision.log_line, "File " + directory +
                                   "/sub\\..\\WebServer.INI not allowed to be downloaded "
                                   "(SessionID: SID)");
}

TEST_F(StaticFilesTest, ChosenPathThatIsNoFileIsAnError) {
  // "index.html" is already in the path, so the folder's index page is not
  // appended, and the folder itself cannot be sent.
  try {
    Decide(html_.string(), "/index.html.d/");
    ADD_FAILURE() << "no error";
  } catch (const TStaticFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + html_.string() + "/index.html.d/\". Is a directory");
  }
}

TEST_F(StaticFilesTest, HtmlDirectoryThatCannotBeResolvedServesNothing) {
  // Neither an empty directory text (the file system's root) nor a missing
  // folder ever lets a file through.
  EXPECT_NE(Decide("", "/etc/hostname").kind, TKind::kServe);
  EXPECT_EQ(Decide((root_ / "missing").string(), "/../html/page.js").kind, TKind::kNotFile);
}

TEST_F(StaticFilesTest, ApplyPutsTheDecisionIntoTheAnswer) {
  THttpResponse response;
  ApplyStaticFileDecision(Decide(html_.string(), "/page.js"), response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/x-javascript");
  EXPECT_EQ(Contents(response.file), "content of page.js");

  ApplyStaticFileDecision(Decide(html_.string(), "/myip.log"), response);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(response.body, "File cannot be downloaded");
  EXPECT_FALSE(response.file.IsOpen());

  THttpResponse untouched;
  ApplyStaticFileDecision(Decide(html_.string(), "/missing"), untouched);
  EXPECT_EQ(untouched.status, 200);
  EXPECT_EQ(untouched.content_type, "text/html");
  EXPECT_FALSE(untouched.file.IsOpen());
}

TEST(HostPathToFileSystemTest, BackslashesAndCodePage) {
  EXPECT_EQ(HostPathToFileSystem("Excel\\Bericht \xE4.xls"), "Excel/Bericht \xC3\xA4.xls");
  EXPECT_EQ(HostPathToFileSystem(""), "");
}

}  // namespace
}  // namespace velmora
