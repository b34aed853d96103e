#include "requests/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "requests/HttpServer.h"
#include "requests/MimeTypes.h"
#include "text/CodePage.h"

namespace velmora {
namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kRefusedText = "File cannot be downloaded";

// Matched as substrings of the lower-cased full path.
constexpr std::string_view kRefusedNames[] = {"webserver.exe",  "webserver.ini", "webserver.log",
                                              "libmysql50.dll", "sqlite3.dll",   "ip.log"};

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(LowerCaseTable[static_cast<unsigned char>(c)]);
  return lower;
}

bool HasRefusedName(std::string_view full_path) {
  const std::string lower = LowerCase(full_path);
  return std::any_of(std::begin(kRefusedNames), std::end(kRefusedNames),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

// The segments of a path with "\" as "/", empty and "." segments dropped and
// ".." taking away the segment before it (at the root of an absolute path it
// stays at the root; a relative path keeps its leading "..").
std::vector<std::string_view> NormalSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  return segments;
}

// True when `full_path`, resolved as text, lies below `directory`.
bool LexicallyInside(std::string_view directory, std::string_view full_path) {
  const std::vector<std::string_view> base = NormalSegments(directory);
  const std::vector<std::string_view> full = NormalSegments(full_path);
  return full.size() > base.size() && std::equal(base.begin(), base.end(), full.begin());
}

// A segment such as "C:" (a letter and a colon) names a drive.
bool HasDriveSegment(std::string_view path) {
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.size() >= 2 && segment[1] == ':' &&
        ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool IsOrdinaryFile(const std::string& fs_path) {
  struct stat info;
  return ::stat(fs_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The path with every symbolic link, "." and ".." resolved; nothing when it
// cannot be.
std::optional<std::string> RealPath(const std::string& fs_path) {
  char* resolved = ::realpath(fs_path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// Where the open file `fd` (opened by the name `fs_path`, `info` its fstat)
// lies, every symbolic link resolved: as the kernel names the descriptor;
// without /proc, the name resolved now, provided it still names that file.
// Nothing when neither can be had.
std::optional<std::string> OpenedPath(int fd, const std::string& fs_path, const struct stat& info) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target && target[0] == '/') {
    return std::string(target, static_cast<std::size_t>(length));
  }
  std::optional<std::string> resolved = RealPath(fs_path);
  struct stat named;
  if (!resolved || ::stat(resolved->c_str(), &named) != 0 || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino) {
    return std::nullopt;
  }
  return resolved;
}

bool ResolvedInside(const std::string& directory, const std::string& file) {
  if (directory == "/") return file.size() > 1 && file[0] == '/';
  return file.size() > directory.size() + 1 && file.compare(0, directory.size(), directory) == 0 &&
         file[directory.size()] == '/';
}

[[noreturn]] void ThrowCannotOpen(std::string_view full_path, int error) {
  throw TStaticFileError("Cannot open file \"" + std::string(full_path) + "\". " +
                         std::strerror(error));
}

TStaticFileDecision Refuse(TStaticFileDecision decision, std::string_view session_id) {
  decision.kind = TStaticFileDecision::TKind::kRefuse;
  decision.status = 401;
  decision.content_type = "text/plain";
  decision.body = kRefusedText;
  decision.log_line = "File " + decision.full_path +
                      " not allowed to be downloaded (SessionID: " + std::string(session_id) + ")";
  return decision;
}

}  // namespace

void TProtectedFiles::Add(std::string_view path) {
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  paths_.push_back(error ? std::string(path) : absolute.string());
}

void TProtectedFiles::AddSqliteDatabase(std::string_view path) {
  if (path.empty()) return;
  Add(path);
  for (std::string_view suffix : {"-journal", "-wal", "-shm"})
    Add(std::string(path) + std::string(suffix));
}

bool TProtectedFiles::Contains(dev_t device, ino_t inode) const {
  for (const std::string& path : paths_) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
      return true;
    }
  }
  return false;
}

TStaticFiles::TStaticFiles(std::string html_directory, TProtectedFiles protected_files)
    : html_directory_(std::move(html_directory)),
      resolved_html_directory_(RealPath(HostPathToFileSystem(html_directory_))),
      protected_files_(std::move(protected_files)) {}

TStaticFileDecision TStaticFiles::Decide(const TStaticFileRequest& request) const {
  using TKind = TStaticFileDecision::TKind;
  TStaticFileDecision decision;
  decision.request_path = request.path.empty() || request.path == "/" ? std::string("/index.html")
                                                                      : std::string(request.path);
  // A NUL byte would cut the path short for the file system.
  if (decision.request_path.find('\0') != std::string::npos) return decision;
  decision.full_path = html_directory_ + decision.request_path;

  const std::string fs_full = HostPathToFileSystem(decision.full_path);
  const bool file_exists = IsOrdinaryFile(fs_full);
  const bool index_exists = IsOrdinaryFile(fs_full + std::string(kIndexPage));
  if (!file_exists && !index_exists) return decision;

  if (HasRefusedName(decision.full_path) || HasDriveSegment(decision.request_path) ||
      !LexicallyInside(html_directory_, decision.full_path)) {
    return Refuse(std::move(decision), request.session_id);
  }

  std::string fs_file = fs_full;
  if (index_exists && LowerCase(decision.full_path).find(kIndexPage) == std::string::npos) {
    decision.full_path += kIndexPage;
    decision.request_path += kIndexPage;
    fs_file += kIndexPage;
    // The appended name can complete a refused one ("webserver.in" + "index.html").
    if (HasRefusedName(decision.full_path)) return Refuse(std::move(decision), request.session_id);
  }

  // The HTML directory as resolved at start-up; resolved again while that
  // failed (a folder created later).
  const std::optional<std::string> directory =
      resolved_html_directory_ ? resolved_html_directory_
                               : RealPath(HostPathToFileSystem(html_directory_));

  // The file is opened once, here, and every check below is made on what
  // was opened: the descriptor goes into the answer, so a name swapped for
  // another file (or a link to one) after the checks changes nothing.
  // O_NONBLOCK: opening a FIFO put in place meanwhile must not wait.
  TFileHandle file(::open(fs_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.IsOpen()) {
    const int error = errno;
    // A file outside that cannot be opened is refused like one that can.
    const std::optional<std::string> resolved = RealPath(fs_file);
    if (resolved && (!directory || !ResolvedInside(*directory, *resolved))) {
      return Refuse(std::move(decision), request.session_id);
    }
    ThrowCannotOpen(decision.full_path, error);
  }
  struct stat info;
  if (::fstat(file.Get(), &info) != 0) ThrowCannotOpen(decision.full_path, errno);
  const std::optional<std::string> resolved = OpenedPath(file.Get(), fs_file, info);
  if (!directory || !resolved || !ResolvedInside(*directory, *resolved)) {
    return Refuse(std::move(decision), request.session_id);
  }
  if (protected_files_.Contains(info.st_dev, info.st_ino)) {
    return Refuse(std::move(decision), request.session_id);
  }
  if (!S_ISREG(info.st_mode))
    ThrowCannotOpen(decision.full_path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

  decision.kind = TKind::kServe;
  decision.status = 200;
  decision.content_type = GetMimeType(decision.full_path);
  decision.file_path = *resolved;
  decision.file = std::move(file);
  decision.size = static_cast<std::uint64_t>(info.st_size);
  decision.log_line = "Sent " + decision.request_path + " to " +
                      std::string(request.client_address) +
                      " (SessionID: " + std::string(request.http_session_id) + ")";
  return decision;
}

void ApplyStaticFileDecision(TStaticFileDecision&& decision, THttpResponse& response) {
  switch (decision.kind) {
    case TStaticFileDecision::TKind::kNotFile:
      return;
    case TStaticFileDecision::TKind::kServe:
      response.status = decision.status;
      response.content_type = decision.content_type;
      response.body.clear();
      response.file = std::move(decision.file);
      return;
    case TStaticFileDecision::TKind::kRefuse:
      response.status = decision.status;
      response.content_type = decision.content_type;
      response.body = decision.body;
      response.file.Reset();
      return;
  }
}

}  // namespace velmora
