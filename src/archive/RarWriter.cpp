/*
 * Writes a stored RAR 5 archive through a temporary file. The constructor creates that file
 * exclusively and writes the signature and main header. AddFile appends one file header and that
 * file's bytes, and Finish writes the end header, syncs, and links the temporary file to the
 * archive path. Each header is built in memory by Header(), which puts a CRC32 and a
 * variable-length size in front of it. AddFile writes its header before reading the data, then
 * patches the data CRC and header CRC in place with WriteAt; RemoveStoredFiles later works from
 * the list AddFile records.
 */
#include "archive/RarWriter.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velmora {
namespace {

constexpr unsigned char kSignature[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr std::uint64_t kHeaderMain = 1;
constexpr std::uint64_t kHeaderFile = 2;
constexpr std::uint64_t kHeaderEnd = 5;
constexpr std::uint64_t kHeaderHasExtra = 0x0001;
constexpr std::uint64_t kHeaderHasData = 0x0002;
constexpr std::uint64_t kArchiveSolid = 0x0004;
constexpr std::uint64_t kFileHasCrc = 0x0004;
constexpr std::uint64_t kHostUnix = 1;
constexpr std::uint64_t kExtraFileTime = 3;
constexpr std::uint64_t kTimeHasMtime = 0x0002;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::uint64_t kWritebackStep = 8 << 20;
// Unlinks running at once in RemoveStoredFiles.
constexpr std::size_t kRemovers = 8;

// Uses whatever errno holds at the moment of the call for the reason text.
std::string SystemError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Little-endian base-128: seven bits per byte, high bit set on every byte but the last. Example:
// 300 gives 0xAC then 0x02, since 300 & 0x7F = 44, plus 0x80, and 300 >> 7 = 2.
void PutVint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Lowest byte first; PutU64 does the same over eight bytes.
void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Running CRC32: pass 0 to start and the previous result to continue, as the copy loop in AddFile
// does block by block.
std::uint32_t Crc(std::uint32_t crc, const void* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

// A whole header: CRC32, size, then `body` (type, flags, fields, extra).
std::string Header(const std::string& body) {
  // The CRC covers the size vint and the body but not itself, which is why AddFile recomputes it
  // from byte 4 of the header on.
  std::string sized;
  PutVint(sized, body.size());
  sized += body;
  std::string out;
  PutU32(out, Crc(0, sized.data(), sized.size()));
  return out + sized;
}

}  // namespace

TRarWriter::TRarWriter(std::string path, bool solid) : path_(std::move(path)) {
  struct stat st;
  // lstat, so even a dangling symlink at `path` counts as existing; Finish's link still guards
  // against a path that appears later.
  if (::lstat(path_.c_str(), &st) == 0) throw std::runtime_error("archive exists: " + path_);
  // The process id keeps writers in different processes apart, and O_EXCL makes open fail instead
  // of reusing a leftover file of that name.
  temp_path_ = path_ + ".velmora-rar-" + std::to_string(::getpid());
  fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error(SystemError("cannot create", temp_path_));
  WriteAll(kSignature, sizeof kSignature);
  std::string body;
  // Main header: type, header flags (none), then archive flags, where only the solid bit can be
  // set.
  PutVint(body, kHeaderMain);
  PutVint(body, 0);
  PutVint(body, solid ? kArchiveSolid : 0);
  std::string header = Header(body);
  WriteAll(header.data(), header.size());
}

// Unless Finish reached its link, the partial temporary file is removed, so a throw anywhere
// leaves nothing at either name.
TRarWriter::~TRarWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

// Loops because write may store fewer bytes than asked; EINTR is retried and a zero return counts
// as failure, so the loop cannot spin. offset_ counts every byte stored, giving AddFile its header
// position and StartWriteback its range.
void TRarWriter::WriteAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error(
          SystemError("cannot write at byte " + std::to_string(offset_) + " of", temp_path_));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset_ += static_cast<std::uint64_t>(n);
  }
}

// Like WriteAll but through pwrite at a fixed offset, which leaves the file position and offset_
// as they were, so appending continues at the end.
void TRarWriter::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error(
          SystemError("cannot write at byte " + std::to_string(offset) + " of", temp_path_));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void TRarWriter::StartWriteback() {
  // Does nothing until kWritebackStep (8 MiB) is pending. Example: offset_ 9 MiB and written_back_
  // 0 start writeback of bytes 0 to 9 MiB and move written_back_ to 9 MiB.
  if (offset_ - written_back_ < kWritebackStep) return;
  // Errors of the writeback itself are reported by the fsync in Finish().
  if (::sync_file_range(fd_, static_cast<off_t>(written_back_),
                        static_cast<off_t>(offset_ - written_back_), SYNC_FILE_RANGE_WRITE) != 0)
    throw std::runtime_error(
        SystemError("cannot write back up to byte " + std::to_string(offset_) + " of", temp_path_));
  written_back_ = offset_;
}

void TRarWriter::AddFile(const std::string& source, std::string_view name) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error(SystemError("cannot open", source));
  // Closes the source on every exit, including each throw below.
  std::unique_ptr<int, void (*)(int*)> closer(&in, [](int* f) { ::close(*f); });
  struct stat st;
  if (::fstat(in, &st) != 0) throw std::runtime_error(SystemError("cannot stat", source));
  // st_size is written into the header before any data is read, so only a regular file, whose size
  // stat gives, is accepted.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + source);
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: larger read-ahead
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Kept in stored_ so RemoveStoredFiles can compare it exactly with a later stat.
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

  // Extra area: the modification time as FILETIME.
  std::string record;
  PutVint(record, kExtraFileTime);
  PutVint(record, kTimeHasMtime);
  // 100 ns intervals since 1601: mtime_ns 1,000,000,000 (one second past 1970) gives 10,000,000
  // plus kFiletimeUnixEpoch.
  PutU64(record, static_cast<std::uint64_t>(mtime_ns / 100 + kFiletimeUnixEpoch));
  std::string extra;
  PutVint(extra, record.size());
  extra += record;

  std::string body;
  PutVint(body, kHeaderFile);
  PutVint(body, kHeaderHasExtra | kHeaderHasData);
  PutVint(body, extra.size());
  // Data size; the unpacked size two fields on is the same value because the data is stored
  // unchanged.
  PutVint(body, size);
  PutVint(body, kFileHasCrc);
  PutVint(body, size);
  PutVint(body, st.st_mode);
  const std::size_t crc_at = body.size();  // data CRC32, filled in after the data
  PutU32(body, 0);
  PutVint(body, 0);  // compression information: version 0, store, not solid
  PutVint(body, kHostUnix);
  PutVint(body, name.size());
  body.append(name);
  body += extra;

  std::string header = Header(body);
  const std::uint64_t header_at = offset_;
  // The header is CRC (4 bytes), size vint, then body, so this is where body starts in header; a
  // 200-byte body needs a 2-byte vint, giving 6.
  const std::size_t body_in_header = header.size() - body.size();
  // Written with a zero data CRC and a header CRC over that; both are patched after the copy.
  WriteAll(header.data(), header.size());

  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  std::uint32_t data_crc = 0;
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(
          SystemError("cannot read at byte " + std::to_string(copied) + " of", source));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The header already promises `size` bytes, so a block going past it is not written and the
    // size check below throws.
    if (copied > size) break;
    data_crc = Crc(data_crc, buffer.get(), static_cast<std::size_t>(n));
    WriteAll(buffer.get(), static_cast<std::size_t>(n));
    StartWriteback();
  }
  // Also catches a file that shrank, where read returned 0 before `size` bytes.
  if (copied != size)
    throw std::runtime_error("file changed size while archived: " + source + " (" +
                             std::to_string(size) + " bytes, then " + std::to_string(copied) +
                             (copied > size ? " or more)" : ")"));

  // The data CRC goes into the in-memory header first, since the header CRC must cover it.
  for (int i = 0; i < 4; ++i)
    header[body_in_header + crc_at + i] = static_cast<char>((data_crc >> (8 * i)) & 0xFF);
  const std::uint32_t header_crc = Crc(0, header.data() + 4, header.size() - 4);
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((header_crc >> (8 * i)) & 0xFF);
  // Only these two 4-byte fields changed, so only they are rewritten in the file.
  WriteAt(header_at, header.data(), 4);
  WriteAt(header_at + body_in_header + crc_at, header.data() + body_in_header + crc_at, 4);

  // Recorded only after the data and both CRCs are in the file.
  stored_.push_back({source, std::string(name), size, mtime_ns});
}

void TRarWriter::Finish() {
  std::string body;
  // End header: type, header flags (none), end-of-archive flags (none).
  PutVint(body, kHeaderEnd);
  PutVint(body, 0);
  PutVint(body, 0);
  std::string header = Header(body);
  WriteAll(header.data(), header.size());
  // Synced before linking, so the archive path never names data not yet on the device.
  if (::fsync(fd_) != 0) throw std::runtime_error(SystemError("cannot sync", temp_path_));
  if (::close(fd_) != 0) {
    // Cleared before the throw too, so the destructor does not close the descriptor again.
    fd_ = -1;
    throw std::runtime_error(SystemError("cannot close", temp_path_));
  }
  fd_ = -1;
  // link() rather than rename(): an archive that appeared meanwhile is never replaced.
  if (::link(temp_path_.c_str(), path_.c_str()) != 0)
    throw std::runtime_error(SystemError("cannot create", path_));
  // From here the destructor leaves the file alone; the data lives on under path_ once the
  // temporary name is dropped.
  finished_ = true;
  ::unlink(temp_path_.c_str());
  // A bare file name has an empty parent path, hence the current folder; syncing the folder makes
  // the new entry durable.
  std::string folder = std::filesystem::path(path_).parent_path().string();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error(SystemError("cannot open folder", folder));
  const int synced = ::fsync(dir);
  ::close(dir);
  if (synced != 0) throw std::runtime_error(SystemError("cannot sync folder", folder));
}

std::vector<std::string> RemoveStoredFiles(const std::vector<TRarStoredFile>& stored) {
  std::vector<std::string> problems(stored.size());
  std::vector<std::size_t> order(stored.size());
  std::iota(order.begin(), order.end(), 0);
  // Largest first; stable_sort keeps files of equal size in the order of `stored`.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stored[a].size > stored[b].size; });
  std::atomic<std::size_t> next{0};
  auto remove = [&] {
    // fetch_add hands each index to exactly one thread, so each problems slot is written by one
    // thread only.
    for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
      const TRarStoredFile& file = stored[order[i]];
      struct stat st;
      if (::stat(file.source.c_str(), &st) != 0) continue;  // already gone
      const std::int64_t mtime_ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      // A different size or time means the source was written after its data was read, so it is
      // kept and reported.
      if (static_cast<std::uint64_t>(st.st_size) != file.size || mtime_ns != file.mtime_ns)
        problems[order[i]] = file.source + " changed after it was archived; not deleted";
      else if (::unlink(file.source.c_str()) != 0)
        problems[order[i]] = SystemError("cannot delete", file.source);
    }
  };
  std::vector<std::thread> removers;
  try {
    // Starts min(8, n) - 1 extra threads, the calling thread being the last worker; with zero or
    // one file none is started.
    for (std::size_t t = 1; t < std::min(kRemovers, stored.size()); ++t)
      removers.emplace_back(remove);
  } catch (const std::system_error&) {
    // No more threads to be had: those running, and this one, do the rest.
  }
  remove();
  for (auto& t : removers) t.join();
  // Drops the empty slots of files deleted or already gone, leaving messages in the order of
  // `stored`.
  std::erase(problems, std::string());
  return problems;
}

}  // namespace velmora
