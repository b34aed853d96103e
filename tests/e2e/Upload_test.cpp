// /upload and /createfile end to end: files sent by a real multipart client
// (curl -F) and hand-built bodies, stored below the server's working folder;
// the refusals that keep uploads inside it and away from the server's own
// files; and /createfile's downloads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/GatewayServer.h"
#include "text/Tools.h"

namespace velmora::test {
namespace {

// The one session logged in for the whole suite; every upload target carries it unless a test
// sends another on purpose, as NotLoggedIn does with Stranger1.
constexpr const char* kSession = "UpSession1";
// The end of a part's headers when its type is application/octet-stream; hand-built bodies put it
// straight after the opening boundary line, so the content starts right after these bytes.
const std::string kMarker = "application/octet-stream\r\n\r\n";

// A multipart body with one file part of `type`.
std::string MultipartBody(const std::string& boundary, const std::string& content,
                          const std::string& type = "application/octet-stream") {
  // Layout: opening delimiter, a disposition naming the part "file", the content type, a blank
  // line, the content, then the closing delimiter. For example MultipartBody("XyZ", "one") gives
  // "--XyZ\r\n...Content-Type: application/octet-stream\r\n\r\none\r\n--XyZ--\r\n".
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
         "Content-Type: " +
         type + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

std::string UploadTarget(const std::string& folder, const std::string& filename,
                         const std::string& session = kSession) {
  // Each value is percent-encoded, so slashes, backslashes, quotes or a NUL in a folder or name
  // reach the server as given instead of changing the query; an empty folder still sends
  // "folder=".
  return "/upload?session=" + PercentEncode(session) + "&folder=" + PercentEncode(folder) +
         "&filename=" + PercentEncode(filename);
}

// Runs a command and returns its standard output.
std::string Run(const std::string& command) {
  std::string output;
  // The command runs through the shell; if popen fails the empty output makes the caller's
  // comparison fail.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  std::size_t got;
  // Reads until fread returns zero, keeping raw bytes; only standard output is captured, not
  // standard error.
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), got);
  ::pclose(pipe);
  return output;
}

// curl -F sends `file` as the part "file", with the marker's content type.
std::string CurlUpload(int port, const std::string& target, const fs::path& file) {
  // ";type=" gives curl's part the same Content-Type as kMarker, and -s drops the progress meter,
  // so the output is only the server's answer body.
  return Run("curl -s -F 'file=@" + file.string() +
             ";type=application/octet-stream' 'http://127.0.0.1:" + std::to_string(port) + target +
             "'");
}

// Deterministic bytes from a linear congruential step: the same size and seed always give the same
// content, so the test can rebuild what it sent and compare.
std::string Binary(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps, and the char cast keeps bits 16 to 23 of the new state.
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 16);
  }
  // Line ends and dashes as a multipart parser would notice them.
  if (size > 64) bytes.replace(size / 2, 8, "\r\n--\r\n--");
  return bytes;
}

// The catch-all answer; the message is XML-escaped in it.
std::string Envelope404(const std::string& message) {
  // The expected text is escaped the way the server escapes it, so messages with quotes and
  // backslashes compare equal to the answer body.
  return "<return><status>404</status><error>Error: " + XmlEscape(message) + "</error></return>";
}

// One server serves the whole suite through a static pointer, so files persist between tests; each
// test writes under its own folder to avoid seeing another test's files.
class UploadTest : public ::testing::Test {
 protected:
  // Runs once before the first test: starts the server without MySQL and logs in kSession, which
  // all later requests depend on.
  static void SetUpTestSuite() {
    TGatewayOptions options;
    options.with_mysql = false;
    server_ = new TGatewayServer("upload", options);
    ASSERT_TRUE(server_->Started()) << server_->Process().Stdout();
    ASSERT_TRUE(server_->Login(kSession));
  }
  // Deleting the server ends it after the last test; the pointer is reset so no stale value
  // remains.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static fs::path Dir() { return server_->Process().Dir(); }
  static int Port() { return server_->Port(); }
  // The boundary attribute goes into Content-Type verbatim, independent of the body, so tests can
  // send quoted, empty or mismatched boundaries.
  static THttpAnswer Upload(const std::string& target, const std::string& body,
                            const std::string& boundary_attribute = "XyZ") {
    return Request(Port(), "POST", target, body,
                   "multipart/form-data; boundary=" + boundary_attribute);
  }

  static TGatewayServer* server_;
};

TGatewayServer* UploadTest::server_ = nullptr;

TEST_F(UploadTest, RealMultipartClientStoresFilesBelowTheWorkingFolder) {
  const struct {
    std::string folder, filename, stored;
    std::size_t size;
  } cases[] = {
      {"a/b", "x.txt", "a/b/x.txt", 1000},
      {"", "top.bin", "top.bin", 70000},
      {"c\\d\\\\e", "deep.dat", "c/d/e/deep.dat", 10},
      {"a/b", "empty.bin", "a/b/empty.bin", 0},
      // Larger than the spool threshold: the body goes to a file first.
      {"big", "three.bin", "big/three.bin", 3 * 1024 * 1024 + 17},
  };
  // Cases cover a nested folder, the top folder, backslashes with a doubled separator collapsed
  // into c/d/e, an empty file, and a body over 3 MiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The size doubles as the seed, so each case gets different bytes.
    const std::string content = Binary(c.size, static_cast<unsigned>(c.size));
    const fs::path source = Dir() / "client.tmp";
    // The client file is written inside the server's folder and then read by curl from there.
    server_->Process().WriteFile("client.tmp", content);
    EXPECT_EQ(CurlUpload(Port(), UploadTarget(c.folder, c.filename), source),
              "<status>Upload successful</status>");
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content.
    EXPECT_TRUE(ReadWholeFile(Dir() / c.stored) == content);
  }
  // The log is written after the answers: wait for the last upload's line.
  EXPECT_TRUE(server_->Process().WaitForOutput("File name: three.bin", 10));
  const std::string log = server_->Process().Log();
  // The server logs folders in backslash form with a trailing backslash.
  EXPECT_TRUE(LogHasInOrder(
      log, {"Folder: a\\b\\", "File name: x.txt", "Folder: a\\b\\", "File name: x.txt"}));
  // The top folder is logged as "Folder: " with nothing after it.
  EXPECT_TRUE(LogHasInOrder(log, {"Folder: ", "File name: top.bin"}));
}

// The extraction rule on hand-built bodies; what stays on disk each time.
TEST_F(UploadTest, BodiesAndTheirFiles) {
  // Every malformed body gets this one envelope inside an HTTP 200 answer.
  const std::string stream_error = Envelope404("Stream read error");
  const struct {
    const char* what;
    std::string body, boundary_attribute, answer;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"zero-byte part", MultipartBody("XyZ", ""), "XyZ", "<status>Upload successful</status>", ""},
      {"part of another type", MultipartBody("XyZ", "png", "image/png"), "XyZ", stream_error, ""},
      {"boundary in quotes", MultipartBody("XyZ", "q"), "\"XyZ\"", stream_error, ""},
      {"boundary overlapping the marker", MultipartBody("XyZ", "x"), "octet", stream_error, ""},
      {"body ends inside the part", "--XyZ\r\n" + kMarker + "half a file", "XyZ", stream_error, ""},
      {"empty boundary", MultipartBody("XyZ", "q"), "", stream_error, ""},
      {"four bytes before the boundary dropped whatever they are",
       "--XyZ\r\n" + kMarker + "keepDROPXyZ", "XyZ", "<status>Upload successful</status>", "keep"},
      {"only the first file part", MultipartBody("XyZ", "one") + MultipartBody("XyZ", "two"), "XyZ",
       "<status>Upload successful</status>", "one"},
  };
  // Worked case "keepDROPXyZ": after the marker the boundary text starts at offset 8, the four
  // bytes before it are cut, and the stored file is "keep".
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "body" + std::to_string(++n) + ".bin";
    const THttpAnswer answer = Upload(UploadTarget("bodies", name), c.body, c.boundary_attribute);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    // The file exists after every case, refused ones included; for stream errors it is left empty,
    // which the "" content checks.
    ASSERT_TRUE(fs::exists(Dir() / "bodies" / name));
    EXPECT_EQ(ReadWholeFile(Dir() / "bodies" / name), c.content);
  }
}

// A body spooled to a file (a large preamble before the part) gives the same
// answer and the same file as the same part in a small body: hostile bodies
// included.
TEST_F(UploadTest, SpooledBodiesGiveWhatSmallBodiesGive) {
  // A 1.5 MiB run of 'p' before the first boundary makes the body large enough to be spooled while
  // leaving the part itself unchanged.
  const std::string preamble(1536 * 1024, 'p');
  std::string marker_like;
  while (marker_like.size() < 8 * 1024 * 1024) marker_like += "application/octet-stream\r\n\r\r\n-";
  const struct {
    const char* what;
    std::string body, boundary_attribute;
  } cases[] = {
      {"well formed", MultipartBody("XyZ", Binary(5000, 1)), "XyZ"},
      {"no marker", MultipartBody("XyZ", "png", "image/png"), "XyZ"},
      {"boundary in quotes", MultipartBody("XyZ", "q"), "\"XyZ\""},
      {"boundary overlapping the marker", MultipartBody("XyZ", "x"), "stream"},
      {"ends inside the part", "--XyZ\r\n" + kMarker + "cut", "XyZ"},
      {"marker-like bytes then a part", marker_like + MultipartBody("XyZ", "end"), "XyZ"},
      {"marker-like content", MultipartBody("XyZ", marker_like), "XyZ"},
      {"marker-like bytes and no part", marker_like, "XyZ"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::to_string(++n) + ".bin";
    // Each case is sent twice under the same name in two folders, once plain and once behind the
    // preamble.
    const THttpAnswer small = Upload(UploadTarget("small", name), c.body, c.boundary_attribute);
    const THttpAnswer spooled =
        Upload(UploadTarget("spooled", name), preamble + c.body, c.boundary_attribute);
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(spooled.status, 200);
    // Answers and files are compared with each other, not with fixed values: whatever the small
    // body yields, the spooled one must yield the same.
    EXPECT_EQ(spooled.body, small.body);
    EXPECT_TRUE(ReadWholeFile(Dir() / "spooled" / name) == ReadWholeFile(Dir() / "small" / name));
  }
}

TEST_F(UploadTest, UploadingTwiceReplacesTheFile) {
  // The second content is shorter, so an exact match proves the old file was replaced, with no
  // tail of the first left behind.
  for (const std::string content : {"first and longer", "second"}) {
    EXPECT_EQ(Upload(UploadTarget("twice", "same.txt"), MultipartBody("XyZ", content)).body,
              "<status>Upload successful</status>");
    EXPECT_EQ(ReadWholeFile(Dir() / "twice" / "same.txt"), content);
  }
}

// Folders and names that would leave the working folder, or replace the
// server's own files, are refused through the catch-all; nothing is written.
TEST_F(UploadTest, RefusedFoldersAndNames) {
  // A folder beside the working folder, named with the process id, and a symlink to it inside;
  // they test that paths are resolved through links.
  const fs::path outside = Dir().parent_path() / ("velmora_outside_" + std::to_string(::getpid()));
  fs::create_directories(outside);
  fs::create_symlink(outside, Dir() / "link_out");
  // Saved so the final check can prove the server's own configuration was not overwritten.
  const std::string ini = ReadWholeFile(Dir() / "webserver.ini");
  const struct {
    std::string folder, filename, error;
  } cases[] = {
      {"../x", "f.txt", "Folder not allowed: \"..\\x\" must stay inside the working folder"},
      {"a/../../x", "f.txt",
       "Folder not allowed: \"a\\..\\..\\x\" must stay inside the working folder"},
      {"/tmp", "f.txt", "Folder not allowed: \"\\tmp\" must stay inside the working folder"},
      {"\\tmp", "f.txt", "Folder not allowed: \"\\tmp\" must stay inside the working folder"},
      {"C:\\x", "f.txt", "Folder not allowed: \"C:\\x\" must stay inside the working folder"},
      {"ok", "\\x.txt", "File name not allowed: \"\\x.txt\" must stay inside the working folder"},
      {"ok", "../x.txt", "File name not allowed: \"../x.txt\" must stay inside the working folder"},
      {"ok", "d:x.txt", "File name not allowed: \"d:x.txt\" must stay inside the working folder"},
      {"ok", std::string("x\0.txt", 6),
       "File name not allowed: \"x%00.txt\" must stay inside the working folder"},
      {"link_out", "f.txt", "Folder not allowed: \"link_out\" leads outside the working folder"},
      {"link_out/sub", "f.txt",
       "Folder not allowed: \"link_out\\sub\" leads outside the working folder"},
      {"", "link_out/f.txt",
       "File name not allowed: \"link_out/f.txt\" leads outside the working folder"},
      {"", "webserver.ini", "File not allowed: \"webserver.ini\" is one of the server's own files"},
      {"", "webserver.log", "File not allowed: \"webserver.log\" is one of the server's own files"},
      {"", "IP.log", "File not allowed: \"IP.log\" is one of the server's own files"},
      {"", "shop.db", "File not allowed: \"shop.db\" is one of the server's own files"},
      {"", "missing.db", "File not allowed: \"missing.db\" is one of the server's own files"},
      {"./", "shop.db-journal",
       "File not allowed: \".\\\\shop.db-journal\" is one of the server's own files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.filename);
    const THttpAnswer answer =
        Upload(UploadTarget(c.folder, c.filename), MultipartBody("XyZ", "evil"));
    // Refusals come through the catch-all: HTTP 200 carrying a 404 envelope, as the cases show.
    EXPECT_EQ(answer.status, 200);
    // Messages show folders with backslashes ("/tmp" becomes "\tmp"), file names as sent, and a
    // NUL as %00; "./" becomes ".\" before the name is joined with another backslash.
    EXPECT_EQ(answer.body, Envelope404(c.error));
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing written outside";
  EXPECT_FALSE(fs::exists(Dir().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(Dir() / "ok" / "f.txt"));
  EXPECT_FALSE(fs::exists(Dir() / "missing.db"));
  EXPECT_EQ(ReadWholeFile(Dir() / "webserver.ini"), ini);
  // Only the outside folder is removed; the link_out symlink stays in the working folder.
  fs::remove_all(outside);
}

TEST_F(UploadTest, FilesThatCannotBeCreated) {
  const struct {
    std::string folder, filename, error;
  } cases[] = {
      {"made", "", "Cannot create file \"made\\\". Is a directory"},
      {"", "", "Cannot create file \"\". Is a directory"},
      {"made", "nowhere/f.txt",
       "Cannot create file \"made\\nowhere/f.txt\". No such file or directory"},
      {"", "made", "Cannot create file \"made\". Is a directory"},
  };
  // Order matters: the first case creates the folder "made", and the last one names that directory
  // as the file. The error text is the system's message for the failed open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.filename);
    EXPECT_EQ(Upload(UploadTarget(c.folder, c.filename), MultipartBody("XyZ", "x")).body,
              Envelope404(c.error));
  }
  EXPECT_TRUE(fs::is_directory(Dir() / "made")) << "the folder of step 2 stays";
}

// Uploads to one name at the same time: each either stores its whole file or
// is refused; the file that remains is one of them, whole, and no temporary
// file is left.
TEST_F(UploadTest, ConcurrentUploadsToOneNameNeverMix) {
  // Each client sends 3 MiB of a single letter, so a file mixed from two uploads would match none
  // of the contents.
  constexpr int kClients = 6;
  std::vector<std::string> contents, answers(kClients);
  for (int i = 0; i < kClients; ++i)
    contents.push_back(std::string(3 * 1024 * 1024, static_cast<char>('a' + i)));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own slot of answers, so the threads never share an element; i is
    // captured by value.
    clients.emplace_back([&, i] {
      answers[i] = Upload(UploadTarget("race", "one.bin"), MultipartBody("XyZ", contents[i])).body;
    });
  }
  for (std::thread& client : clients) client.join();
  int stored = 0;
  for (const std::string& answer : answers) {
    if (answer == "<status>Upload successful</status>") {
      ++stored;
    } else {
      // An upload that does not store its file is refused with the busy error and no other answer.
      EXPECT_EQ(answer,
                Envelope404("Cannot create file \"race\\one.bin\". Device or resource busy"));
    }
  }
  EXPECT_GE(stored, 1);
  const std::string file = ReadWholeFile(Dir() / "race" / "one.bin");
  // The remaining file must equal one client's whole content.
  EXPECT_NE(std::find(contents.begin(), contents.end(), file), contents.end());
  // Only one.bin may remain in the folder: no temporary file is left by any client.
  for (const auto& entry : fs::directory_iterator(Dir() / "race")) {
    EXPECT_EQ(entry.path().filename(), "one.bin");
  }
}

// A client that goes away in the middle of its body changes nothing.
TEST_F(UploadTest, InterruptedUploadKeepsThePreviousFile) {
  ASSERT_EQ(Upload(UploadTarget("cut", "kept.txt"), MultipartBody("XyZ", "complete")).body,
            "<status>Upload successful</status>");
  // Two cuts, 1000 bytes and 3 MiB, each announcing 9000000 bytes, so the connection closes while
  // the server still waits for body.
  for (const std::size_t sent : {std::size_t{1000}, std::size_t{3} * 1024 * 1024}) {
    const int fd = ConnectTo(Port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST " + UploadTarget("cut", "kept.txt") +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                             "boundary=XyZ\r\nContent-Length: 9000000\r\n\r\n";
    SendAll(fd, head + "--XyZ\r\n" + kMarker + std::string(sent, 'z'));
    ::close(fd);
  }
  // No answer or log line marks the server's end of handling, so the test waits a fixed time
  // before checking.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadWholeFile(Dir() / "cut" / "kept.txt"), "complete");
  for (const auto& entry : fs::directory_iterator(Dir() / "cut")) {
    EXPECT_EQ(entry.path().filename(), "kept.txt");
  }
}

TEST_F(UploadTest, TransportFormOfNamesAndAnswers) {
  // With encrypt and compress set, folder and filename travel in encoded form and the answer comes
  // back encoded; the file lands at the decoded path.
  const std::string target =
      "/upload?session=" + std::string(kSession) +
      "&encrypt=yes&compress=yes&folder=" + FrontEndEncode("enc/sub", true, true) +
      "&filename=" + FrontEndEncode("e.txt", true, true);
  const THttpAnswer answer = Upload(target, MultipartBody("XyZ", "sealed"));
  EXPECT_EQ(FrontEndDecode(answer.body, true, true), "<status>Upload successful</status>");
  EXPECT_EQ(ReadWholeFile(Dir() / "enc" / "sub" / "e.txt"), "sealed");
}

TEST_F(UploadTest, NotLoggedIn) {
  // Both commands refuse an unknown session, with a multipart body in the query form and with a
  // form-encoded compress-only request.
  for (const std::string path : {"/upload", "/createfile"}) {
    SCOPED_TRACE(path);
    const THttpAnswer plain =
        Upload(path + "?session=Stranger1&folder=&filename=s.txt", MultipartBody("XyZ", "x"));
    EXPECT_EQ(plain.body,
              "<return><status>400</status><error>Error: User not logged in!</error></return>");
    const THttpAnswer encoded =
        Request(Port(), "POST", path,
                Form({{"session", "Stranger1"}, {"compress", "yes"}, {"filename", "s.txt"}}));
    EXPECT_EQ(FrontEndDecode(encoded.body, true, false),
              "<return><status>400</status><error>Error: User not logged in!</error></return>");
  }
  // Nothing was stored for the refused session.
  EXPECT_FALSE(fs::exists(Dir() / "s.txt"));
  // The log is written after the answer: wait for the line.
  EXPECT_TRUE(server_->Process().WaitForOutput("User not logged in (SessionID: Stranger1)", 10));
}

// /importexcel finds its workbook in a spooled body as in a small one.
TEST_F(UploadTest, ImportReadsASpooledBodyAsASmallOne) {
  // The fixture is read from the source tree; an empty read means the path is wrong, so the test
  // stops.
  const std::string workbook =
      ReadWholeFile(fs::path(VELMORA_SOURCE_DIR) / "tests/fixtures/workbook/xlwt_values.xls");
  ASSERT_FALSE(workbook.empty());
  const std::string part = MultipartBody("XyZ", workbook);
  const THttpAnswer small =
      Upload("/importexcel?session=" + std::string(kSession) + "&id=small", part);
  const THttpAnswer spooled = Upload("/importexcel?session=" + std::string(kSession) + "&id=big",
                                     std::string(1536 * 1024, 'p') + part);
  // The small answer must contain parsed data, otherwise two equal error answers would pass.
  EXPECT_NE(small.body.find("<ListData>"), std::string::npos) << small.body;
  EXPECT_EQ(spooled.body, small.body);
}

TEST_F(UploadTest, CreateFileAnswersTheContentAsADownload) {
  // Seven bytes with a NUL, CR LF and two high bytes; the length is given so the NUL is kept.
  const std::string bytes = std::string("a\0b\r\n\x80\xFF", 7);
  const struct {
    std::string filename, content;
    bool encoded;
    std::string type, disposition;
  } cases[] = {
      {"report.xls", "col1\tcol2\r\n1\t2", false, "application/excel",
       "attachment; filename=\"report.xls\"; filename*=UTF-8''report.xls"},
      {"noext", "plain", false, "application/octet-stream",
       "attachment; filename=\"noext\"; filename*=UTF-8''noext"},
      {"page.HTML", "<script>alert(1)</script>", false, "text/html",
       "attachment; filename=\"page.HTML\"; filename*=UTF-8''page.HTML"},
      {"we\"ird \xE9.txt", bytes, false, "text/plain",
       "attachment; filename=\"we_ird _.txt\"; filename*=UTF-8''we%22ird%20%C3%A9.txt"},
      // Stylesheets as browsers take them (the table's first row would be
      // application/x-pointplus).
      {"dir\\inner.css", "a{}", false, "text/css",
       "attachment; filename=\"inner.css\"; filename*=UTF-8''inner.css"},
      {"sealed.txt", bytes, true, "text/plain",
       "attachment; filename=\"sealed.txt\"; filename*=UTF-8''sealed.txt"},
  };
  // Cases show: type chosen by extension regardless of case, octet-stream without one, any folder
  // part dropped, and unsafe characters replaced with _ in the quoted name while filename*
  // percent-encodes UTF-8 (byte E9 becomes %C3%A9).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    std::vector<std::pair<std::string, std::string>> fields = {{"session", kSession}};
    if (c.encoded) {
      fields.insert(fields.end(), {{"encrypt", "yes"},
                                   {"compress", "yes"},
                                   {"filename", FrontEndEncode(c.filename, true, true)},
                                   {"filecontent", FrontEndEncode(c.content, true, true)}});
    } else {
      fields.insert(fields.end(), {{"filename", c.filename}, {"filecontent", c.content}});
    }
    const THttpAnswer answer = server_->Post("/createfile", fields);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), c.type);
    EXPECT_EQ(answer.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    // The body must return byte for byte what was sent, including the NUL and high bytes.
    EXPECT_TRUE(answer.body == c.content) << answer.body;
    // /createfile only answers with the content; it stores no file under the given name.
    EXPECT_FALSE(fs::exists(Dir() / c.filename)) << "nothing is written";
  }
}

}  // namespace
}  // namespace velmora::test
