#pragma once
// The static file service's decision: whether a request path names a file
// under the HTML directory, and if so whether it may be sent and as what.
// Nothing is sent here: the caller puts the decision into the answer (the
// HTTP layer sends the file) and writes the decision's log line. The file is
// opened once, by the decision, and every check is made on the open file:
// what is sent is the descriptor that was checked, never the name opened
// again.
//
// A path is a file request when an ordinary file exists at the HTML
// directory's text directly followed by the path, or at that followed by
// "index.html". Such a request is refused (401, "File cannot be downloaded")
// when
//   - the lower-cased full path contains "webserver.exe", "webserver.ini",
//     "webserver.log", "libmysql50.dll", "sqlite3.dll" or "ip.log";
//   - the full path with "." and ".." segments resolved lies outside the HTML
//     directory, or a segment of the request path is a drive ("C:");
//   - the opened file, with every symbolic link resolved, lies outside the
//     HTML directory with its symbolic links resolved (resolved once, when
//     the service is made; each time while that fails);
//   - the file is one of the protected files (same device and inode), under
//     whatever name or hard link it is reached.
// Every "\" of a path is taken as "/" for the file system.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "requests/HttpServer.h"
#include "text/CodePage.h"  // HostPathToFileSystem

namespace velmora {

// A file that exists but cannot be opened; what() is the message for the
// error answer, e.g. Cannot open file "/srv/html/a.txt". Permission denied
class TStaticFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files that are never sent, known by identity (device and inode), so
// that no other spelling of their path and no hard link reaches them. Their
// identities are taken afresh at every check, so a file created or replaced
// after start-up (a log, a database's journal) is covered as well; a check
// costs one stat(2) per path.
class TProtectedFiles {
 public:
  // `path`: a file-system path (see HostPathToFileSystem); a relative one is
  // taken from the current folder at the time of this call.
  void Add(std::string_view path);
  // An SQLite database file and the companion files that hold its data
  // ("-journal", "-wal", "-shm").
  void AddSqliteDatabase(std::string_view path);

  // True when one of the paths currently names the file `device`/`inode`.
  bool Contains(dev_t device, ino_t inode) const;

  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;  // absolute file-system paths
};

// The request values the decision and its log lines use. Host text.
struct TStaticFileRequest {
  std::string_view path;             // percent-decoded; "/" or "" stands for "/index.html"
  std::string_view session_id;       // the resolved session id (refusal log line)
  std::string_view http_session_id;  // the HTTP session's own id ("Sent" log line)
  std::string_view client_address;
};

struct TStaticFileDecision {
  enum class TKind {
    kNotFile,  // no file at the path: not a file request, the commands go on
    kServe,    // send `file` with status 200 and content_type
    kRefuse,   // status 401, body "File cannot be downloaded", text/plain
  };
  TKind kind = TKind::kNotFile;
  int status = 0;            // 200 or 401; 0 for kNotFile
  std::string content_type;  // kServe: from the extension; kRefuse: "text/plain"
  std::string body;          // kRefuse: "File cannot be downloaded"
  std::string file_path;     // kServe: the file, every symbolic link resolved (file-system path)
  TFileHandle file;          // kServe: the file, open for reading: what is to be sent
  std::uint64_t size = 0;    // kServe: bytes, when decided
  std::string request_path;  // the path, with "index.html" appended when that was chosen
  std::string full_path;     // host text: the HTML directory's text + request_path
  // kServe: "Sent <path> to <address> (SessionID: <HTTP session id>)";
  // kRefuse: "File <full path> not allowed to be downloaded (SessionID: <id>)".
  std::string log_line;
};

class TStaticFiles {
 public:
  // `html_directory`: host text, the configured HTML directory (or the
  // executable's folder when none is configured), to which request paths are
  // appended as they are. `protected_files` is typically built at start-up
  // from the executable, configuration, log and IP log paths and every
  // configured SQLite database.
  TStaticFiles(std::string html_directory, TProtectedFiles protected_files);

  // Decides one request. Safe to call from any number of threads at once.
  // Throws TStaticFileError when the chosen file exists but cannot be opened
  // for reading, or is not an ordinary file. A kServe decision holds the
  // open file.
  TStaticFileDecision Decide(const TStaticFileRequest& request) const;

  const std::string& HtmlDirectory() const { return html_directory_; }

 private:
  const std::string html_directory_;
  // The HTML directory with every link resolved, when it could be at start.
  const std::optional<std::string> resolved_html_directory_;
  const TProtectedFiles protected_files_;
};

// Puts a kServe or kRefuse decision into `response` (status, content type,
// the file to send, moved out of the decision, or the body). Leaves
// `response` alone for kNotFile.
void ApplyStaticFileDecision(TStaticFileDecision&& decision, THttpResponse& response);

}  // namespace velmora
