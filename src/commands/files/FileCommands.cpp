/*
 * Serves /upload and /createfile. An upload checks the folder and file name by their text, creates
 * the missing folder levels while checking that each existing level resolves inside the working
 * folder, then resolves the target's parent and refuses targets outside that folder or among the
 * protected files. It claims the resolved path in a process-wide set, writes the body into a fresh
 * temporary file in the target's folder and moves that file into place. TUploadClaim releases the
 * claim and removes any leftover temporary on every way out. /createfile writes nothing to disk
 * and only fills the response with the given content as an attachment.
 */
#include "commands/files/FileCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/Mutex.h"
#include "requests/MimeTypes.h"
#include "requests/UploadedFile.h"
#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// The paths (file-system form, folder resolved) that uploads are writing
// now, so that a second upload to one of them fails as the first holds it.
class TPathsInUse {
 public:
  // Returns false when the path is already held, since std::set::insert reports an existing
  // element through .second. A caller releases only after a true result.
  bool Claim(const std::string& path) EXCLUDES(mutex_) {
    TMutexLock lock(mutex_);
    return paths_.insert(path).second;
  }
  // Erasing a path that is not held does nothing.
  void Release(const std::string& path) EXCLUDES(mutex_) {
    TMutexLock lock(mutex_);
    paths_.erase(path);
  }

 private:
  TMutex mutex_;
  std::set<std::string> paths_ GUARDED_BY(mutex_);
};

// One set serves the whole process; the function-local static is built on first use, and C++ makes
// that initialization safe across threads.
TPathsInUse& PathsInUse() {
  static TPathsInUse paths;
  return paths;
}

// Releases a claimed path and removes a temporary file left behind, on
// every way out of the upload.
class TUploadClaim {
 public:
  // Takes over a path for which Claim already returned true, because the destructor releases it
  // unconditionally.
  explicit TUploadClaim(std::string path) : path_(std::move(path)) {}
  // Runs on the normal return and on every exception out of UploadCommand. A temporary_ that was
  // cleared beforehand is left alone.
  ~TUploadClaim() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    PathsInUse().Release(path_);
  }
  TUploadClaim(const TUploadClaim&) = delete;
  TUploadClaim& operator=(const TUploadClaim&) = delete;

  // Holds the temporary file's name only while this upload owns that file. It is cleared when no
  // file was created or after the rename, so the destructor never unlinks a name it does not own.
  std::string temporary_;  // removed when not empty

 private:
  const std::string path_;
};

// realpath follows every symbolic link and fails for a path that does not exist, giving
// std::nullopt with errno set. Given nullptr as the buffer, it allocates the result with malloc,
// hence the std::free.
std::optional<std::string> RealPath(const std::string& fs_path) {
  char* resolved = ::realpath(fs_path.empty() ? "." : fs_path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// Compares resolved paths by whole levels. With root "/srv/w", "/srv/w/a" is inside but "/srv/wx"
// is not, because the character after the root must be "/". A root already ending in "/" needs no
// such check. Equality is tested first, so path[root.size()] is read only when path is longer.
bool IsInside(const std::string& path, const std::string& root) {
  return path == root ||
         (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
}

// Looks only at the first two characters, so "C:" and "c:dir" both count as drive levels.
bool IsDriveLevel(std::string_view level) {
  return level.size() >= 2 && level[1] == ':' &&
         ((level[0] >= 'A' && level[0] <= 'Z') || (level[0] >= 'a' && level[0] <= 'z'));
}

// A name as error messages show it: a NUL, which would end the message, as
// "%00".
std::string Shown(std::string_view name) {
  std::string shown;
  // Only NUL is replaced; every other byte, control characters included, is copied as it is.
  for (char c : name) {
    if (c == '\0') {
      shown += "%00";
    } else {
      shown += c;
    }
  }
  return shown;
}

// The error code is passed in rather than read here. Callers can then choose it (EISDIR, EBUSY) or
// capture errno before later calls change it.
[[noreturn]] void CannotCreate(const std::string& host_path, int error) {
  throw std::runtime_error("Cannot create file \"" + host_path + "\". " + std::strerror(error));
}

// Creates the folder levels of `folder` (host text, levels separated by
// "\") that are missing; refuses a level that resolves outside `root`.
void CreateFolderLevels(const std::string& folder, const std::string& root) {
  std::string joined;
  std::size_t at = 0;
  // The "<=" lets the last level, which has no "\" after it, be handled. For "a\b" the passes see
  // "a" and then "a\b", after which at is 4 and the loop stops. Empty levels, as in "a\\b", are
  // skipped by the end > at test.
  while (at <= folder.size()) {
    std::size_t end = folder.find('\\', at);
    if (end == std::string::npos) end = folder.size();
    if (end > at) {
      if (!joined.empty()) joined += '\\';
      joined.append(folder, at, end - at);
      const std::string fs_path = HostPathToFileSystem(joined);
      struct stat info {};
      // lstat does not follow links, so a symbolic link at this level counts as existing. It is
      // then judged by where it resolves instead of being created over.
      if (::lstat(fs_path.c_str(), &info) != 0) {
        ::mkdir(fs_path.c_str(), 0777);  // a failure shows when the file is created
      } else {
        const std::optional<std::string> resolved = RealPath(fs_path);
        // A level that exists but cannot be resolved is not refused here. The resolved-parent
        // check in UploadCommand still covers the final folder.
        if (resolved && !IsInside(*resolved, root)) {
          throw std::runtime_error("Folder not allowed: \"" + folder +
                                   "\" leads outside the working folder");
        }
      }
    }
    at = end + 1;
  }
}

// Refuses a target in two ways. The first is the device and inode of whatever sits at the path;
// lstat is used, so a link is judged by itself. The second compares the lexically normalized
// resolved path with each listed path, so "a/./b" matches "a/b".
bool IsProtected(const TProtectedFiles* protected_files, const std::string& fs_path,
                 const std::string& resolved_path) {
  if (protected_files == nullptr) return false;
  struct stat info {};
  if (::lstat(fs_path.c_str(), &info) == 0 && protected_files->Contains(info.st_dev, info.st_ino)) {
    return true;
  }
  const fs::path normal = fs::path(resolved_path).lexically_normal();
  for (const std::string& path : protected_files->Paths()) {
    if (fs::path(path).lexically_normal() == normal) return true;
  }
  return false;
}

std::string TemporaryName(TSharedRandom& random) {
  char digits[13];
  // With each value below 2^24, each half is six digits, twelve in all. They fill the 13-byte
  // buffer together with its NUL.
  std::snprintf(digits, sizeof digits, "%06X%06X", random.Below(1u << 24), random.Below(1u << 24));
  return std::string(".~") + digits + ".tmp";
}

// Renames `from` to `to`. A file already at `to` is swapped with `from` and
// then removed: ext4 flushes a file renamed over another to disk first
// (auto_da_alloc), which a swap does not ask for. False with errno set.
bool MoveIntoPlace(const std::string& from, const std::string& to) {
  // RENAME_EXCHANGE needs both names to exist, so when nothing is at `to` the exchange fails and
  // the plain rename below does the move. After a swap, `from` names the old file, which is then
  // unlinked.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

// Splits on both separators and checks each level. The empty text passes because its single empty
// level is neither ".." nor a drive. "a\..\b" and "C:x" fail, while "a..b" and ".hidden" pass.
bool IsConfinedPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view level = path.substr(at, end - at);
    if (level == ".." || IsDriveLevel(level)) return false;
    at = end + 1;
  }
  return true;
}

std::string AttachmentDisposition(std::string_view file_name) {
  // The name alone, without a folder part.
  const std::size_t slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  // For `x/a"b.txt` the name is `a"b.txt`, the fallback is `a_b.txt` and the UTF-8 form is
  // `a%22b.txt`.
  std::string fallback;
  for (unsigned char c : file_name) {
    fallback += c < 0x20 || c >= 0x7F || c == '"' || c == '\\' ? '_' : static_cast<char>(c);
  }
  std::string value = "attachment; filename=\"" + fallback + "\"";
  // An empty name gets only `filename=""`, with no filename* part.
  if (file_name.empty()) return value;
  value += "; filename*=UTF-8''";
  static const char kDigits[] = "0123456789ABCDEF";
  // Percent-encodes every UTF-8 byte outside letters, digits and "!#$&+-.^_`|~", using two
  // uppercase hex digits per byte; a space becomes "%20".
  for (unsigned char c : HostToUtf8(file_name)) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kDigits[c >> 4];
      value += kDigits[c & 15];
    }
  }
  return value;
}

void UploadCommand(TFileCommandContext& context) {
  TRequestContext& request = context.request;
  // The folder is taken with "\" as its only separator, so the checks and CreateFolderLevels see
  // one form.
  std::string folder = ReplaceAll(request.DecodeInput(request.Param("folder")), "/", "\\");
  // This text check runs before anything touches the disk, so a refused name creates no folder.
  if (!IsConfinedPath(folder)) {
    throw std::runtime_error("Folder not allowed: \"" + Shown(folder) +
                             "\" must stay inside the working folder");
  }
  // The working folder is resolved once and is the root every later containment check compares
  // against.
  const std::optional<std::string> root = RealPath(".");
  if (!root) throw std::runtime_error("The working folder cannot be resolved");
  if (!folder.empty()) {
    CreateFolderLevels(folder, *root);
    folder += '\\';
  }
  request.DebugLog("Folder: " + folder);

  const std::string filename = request.DecodeInput(request.Param("filename"));
  request.DebugLog("File name: " + filename);
  request.DebugLog("Folder: " + folder);
  request.DebugLog("File name: " + filename);
  if (!IsConfinedPath(filename)) {
    throw std::runtime_error("File name not allowed: \"" + Shown(filename) +
                             "\" must stay inside the working folder");
  }

  const std::string host_path = folder + filename;
  const std::string fs_path = HostPathToFileSystem(host_path);
  const fs::path target(fs_path);
  // A bare name such as "f.txt" has an empty parent, which is taken as the current folder.
  std::string parent = target.parent_path().string();
  if (parent.empty()) parent = ".";
  const std::string name = target.filename().string();
  const std::optional<std::string> resolved_parent = RealPath(parent);
  if (!resolved_parent) CannotCreate(host_path, errno);
  // Catches a folder level that is a symbolic link leading outside, which the text checks cannot
  // see.
  if (!IsInside(*resolved_parent, *root)) {
    throw std::runtime_error("File name not allowed: \"" + host_path +
                             "\" leads outside the working folder");
  }
  if (name.empty()) CannotCreate(host_path, EISDIR);
  // This resolved path is both the claim key and the rename target. Two uploads that reach one
  // file through differently written folders therefore contend for one claim.
  const std::string resolved_path = *resolved_parent + "/" + name;
  if (IsProtected(context.protected_files, fs_path, resolved_path)) {
    throw std::runtime_error("File not allowed: \"" + host_path +
                             "\" is one of the server's own files");
  }
  struct stat info {};
  // stat follows links, so a link to a folder is refused as well.
  if (::stat(fs_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) CannotCreate(host_path, EISDIR);

  // The claim is taken before TUploadClaim exists, so a failed claim is never released; releasing
  // it would free another upload's path.
  if (!PathsInUse().Claim(resolved_path)) CannotCreate(host_path, EBUSY);
  TUploadClaim claim(resolved_path);
  TFileHandle file;
  // Up to 16 random names are tried. Only EEXIST, a name already taken, leads to another try; any
  // other open error stops at once. O_EXCL makes sure the opened file is a new one created here.
  for (int attempt = 0; attempt < 16 && !file.IsOpen(); ++attempt) {
    claim.temporary_ = *resolved_parent + "/" + TemporaryName(request.random);
    file = TFileHandle(
        ::open(claim.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.IsOpen() && errno != EEXIST) break;
  }
  // errno is saved first. temporary_ is cleared because the last name tried was not created by
  // this call.
  if (!file.IsOpen()) {
    const int error = errno;
    claim.temporary_.clear();
    CannotCreate(host_path, error);
  }

  // The file takes its name complete, or (no file part) empty.
  bool extracted = false;
  std::string failure;
  try {
    // A large body may become the file itself, linked under a second
    // temporary name; the first one, still empty, then goes.
    const std::string linked = *resolved_parent + "/" + TemporaryName(request.random);
    // A true result means the body now lives under `linked`. The still-empty first temporary is
    // removed, and `linked` becomes the name that is moved into place or cleaned up.
    if (ExtractUploadedFileOrLink(request.request, request.search, file.Get(), linked)) {
      ::unlink(claim.temporary_.c_str());
      claim.temporary_ = linked;
    }
    extracted = true;
  } catch (const std::runtime_error& e) {
    // Only the stream read error leads to an empty file; every other error escapes, and the
    // claim's destructor removes the temporary.
    if (std::string_view(e.what()) != kStreamReadError) throw;
    failure = e.what();
    // Emptying the file keeps a partly written body from taking the name. If truncation fails, the
    // original error is rethrown.
    if (::ftruncate(file.Get(), 0) != 0) throw;
  }
  // The handle is closed before the rename.
  file.Reset();
  if (!MoveIntoPlace(claim.temporary_, resolved_path)) CannotCreate(host_path, errno);
  // After the move the temporary name no longer exists, so the destructor must not unlink it.
  claim.temporary_.clear();
  // The empty file is already in place when the read error is raised, so the request still fails.
  if (!extracted) throw std::runtime_error(failure);
  request.Answer("<status>Upload successful</status>");
}

void CreateFileCommand(TFileCommandContext& context) {
  TRequestContext& request = context.request;
  const std::string filename = request.DecodeInput(request.Param("filename"));
  request.DebugLog("File name: " + filename);
  std::string content = request.DecodeInput(request.Param("filecontent"));
  THttpResponse& response = request.response;
  response.status = 200;
  // The content type comes from the name's extension alone; the content is not inspected.
  response.content_type = std::string(GetMimeType(ExtractFileExt(filename)));
  response.file.Reset();
  response.body = std::move(content);
  response.headers.emplace_back("Content-Disposition", AttachmentDisposition(filename));
}

void RegisterFileCommands(TDispatcher& dispatcher, const TProtectedFiles* protected_files) {
  // Each lambda copies the pointer, which must stay valid for as long as the dispatcher can run
  // the commands.
  dispatcher.Register("/upload", TLoginCheck::kLoggedIn,
                      [protected_files](TRequestContext& request) {
                        TFileCommandContext context{request, protected_files};
                        UploadCommand(context);
                      });
  dispatcher.Register("/createfile", TLoginCheck::kLoggedIn,
                      [protected_files](TRequestContext& request) {
                        TFileCommandContext context{request, protected_files};
                        CreateFileCommand(context);
                      });
}

}  // namespace velmora
