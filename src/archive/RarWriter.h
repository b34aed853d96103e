#pragma once
// Writes a RAR 5 archive in the store method: a main header, one file header
// with its data per file, and the end-of-archive header (FORMAT.md).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What one stored file looked like when its data was read; the caller
// compares it with the file afterwards before deleting it.
struct TRarStoredFile {
  std::string source;  // path the data was read from
  std::string name;    // name inside the archive (UTF-8)
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, ns since 1970-01-01 UTC
};

// Deletes every stored source that still has the size and modification time
// it had when it was read; a source already gone counts as deleted. Several
// files are deleted at once, the largest first: on file systems that discard
// freed blocks at once, an unlink waits for the device, and waits overlap.
// Returns one message per source that was kept or could not be deleted, in
// the order of `stored`. Only for after TRarWriter::Finish() returned.
std::vector<std::string> RemoveStoredFiles(const std::vector<TRarStoredFile>& stored);

// Builds the archive in a temporary file beside `path` and renames it to
// `path` in Finish(), so `path` only ever holds a complete, synced archive.
// Every method throws std::runtime_error with a message naming the file
// (and the byte offset where it matters); after a throw the temporary file
// is removed by the destructor and `path` is left untouched.
class TRarWriter {
 public:
  // Fails when `path` already exists or its folder cannot be written.
  TRarWriter(std::string path, bool solid);
  ~TRarWriter();
  TRarWriter(const TRarWriter&) = delete;
  TRarWriter& operator=(const TRarWriter&) = delete;

  // Appends the regular file `source` under `name`, reading it once.
  // Fails when the file changes size while it is read.
  void AddFile(const std::string& source, std::string_view name);
  // Writes the end header, syncs the file, renames it to the archive path
  // and syncs the folder. No method may be called afterwards.
  void Finish();

  const std::vector<TRarStoredFile>& Stored() const { return stored_; }

 private:
  void WriteAll(const void* data, std::size_t size);
  void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
  // Hands what was written since the last call to the device once that is a
  // few MiB, without waiting, so the disk works while files are still read
  // and Finish()'s sync has little left to wait for.
  void StartWriteback();

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;        // bytes written so far
  std::uint64_t written_back_ = 0;  // bytes whose writeback has been started
  bool finished_ = false;
  std::vector<TRarStoredFile> stored_;
};

}  // namespace velmora
