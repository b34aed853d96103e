/*
 * Tests the archive writer by running the archiver program on a temporary backup folder and
 * reading what it produces in two independent ways: a walker written here from the RAR 5 layout,
 * and bsdtar extracting and listing the archive. Helpers spawn programs without a shell, write
 * files with a set mtime and list folder contents. Each RarTest gets a fresh temporary folder
 * containing a `backup` subfolder. Further tests cover damage the walker must detect, failing runs
 * that must leave every file as it was, an empty folder, and RemoveStoredFiles, which is expected
 * to delete only sources whose size and mtime still match.
 */
#include "archive/RarWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs `args` (no shell) with its output thrown away; the exit status, or -1.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the spawn and the wait.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0], so a bare name like bsdtar is enough.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A failed spawn, or a child ended by a signal, gives -1, which no exit status can equal.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunRar(std::vector<std::string> args) {
  // The program becomes argv[0], so an empty `args` runs it with no arguments at all.
  args.insert(args.begin(), VELMORA_RAR_PROGRAM);
  return RunProgram(args);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& bytes, std::int64_t mtime_s) {
  std::ofstream(path, std::ios::binary) << bytes;
  // The first entry sets the access time and the second the mtime. The mtime gets a quarter
  // second, so the walker can check that sub-second time reaches the archive.
  const struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t MtimeNs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// CRC-32 (IEEE, reflected) bit by bit, independent of the writer's.
std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// What the walker saw of one file entry.
struct TEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t attributes = 0;
  std::uint64_t compression = 0;
  std::uint64_t filetime = 0;  // 100 ns since 1601, 0 when absent
  std::string data;
};

struct TWalk {
  std::string error;  // empty when every header and data CRC holds
  std::uint64_t archive_flags = 0;
  std::vector<TEntry> entries;
};

// Walks a RAR 5 archive header by header from the published layout,
// checking every header CRC32, every data CRC32 and that the end header
// closes the file.
TWalk Walk(const std::string& a) {
  TWalk walk;
  std::size_t pos = 0;
  // The error names the start of the current header. Returning a copy lets every `return
  // fail(...)` end the walk.
  auto fail = [&](const std::string& what) {
    walk.error = what + " at byte " + std::to_string(pos);
    return walk;
  };
  // Reads a little-endian base-128 number whose high bit means more bytes follow: 0x85 0x01 gives
  // 5 + 1·128 = 133. It gives false when `end` comes first or after ten bytes, and `p` is left
  // past what was read.
  auto vint = [&](std::size_t& p, std::size_t end, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
      const auto b = static_cast<unsigned char>(a[p++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  auto u32 = [&](std::size_t p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(a[p + i])) << (8 * i);
    return v;
  };
  if (a.compare(0, 8, std::string("Rar!\x1A\x07\x01\x00", 8)) != 0) return fail("no signature");
  pos = 8;
  bool main_seen = false;
  while (true) {
    // A header needs 4 CRC bytes plus at least one size byte.
    if (pos + 5 > a.size()) return fail("no end header");
    const std::uint32_t crc = u32(pos);
    std::size_t p = pos + 4;
    std::uint64_t size = 0;
    // `size` counts the bytes after the size field, and the whole header must fit in the file.
    if (!vint(p, a.size(), size) || size > a.size() - p) return fail("bad header size");
    const std::size_t end = p + size;
    // The CRC covers everything from the size field to the header's end, not the CRC bytes
    // themselves.
    if (Crc32(std::string_view(a).substr(pos + 4, end - pos - 4)) != crc) return fail("header CRC");
    std::uint64_t type = 0, flags = 0, extra_size = 0, data_size = 0;
    if (!vint(p, end, type) || !vint(p, end, flags)) return fail("bad header");
    // Flag bit 0 announces an extra area size and bit 1 a data size.
    if ((flags & 1) && !vint(p, end, extra_size)) return fail("bad extra size");
    if ((flags & 2) && !vint(p, end, data_size)) return fail("bad data size");
    if (extra_size > end - p) return fail("extra area too long");
    // The extra area is the last `extra_size` bytes of the header, so the type-specific fields
    // must stop at `extra_at`.
    const std::size_t extra_at = end - extra_size;
    if (type == 1) {
      // A main header must come exactly once and before any file header.
      if (main_seen || walk.entries.size() > 0) return fail("misplaced main header");
      main_seen = true;
      if (!vint(p, extra_at, walk.archive_flags)) return fail("bad archive flags");
    } else if (type == 2) {
      if (!main_seen) return fail("file before main header");
      TEntry e;
      std::uint64_t file_flags = 0, host = 0, name_size = 0;
      if (!vint(p, extra_at, file_flags) || !vint(p, extra_at, e.size) ||
          !vint(p, extra_at, e.attributes))
        return fail("bad file header");
      // File flag bit 1 means a 4-byte time field, skipped here. Bit 2 means a data CRC, which
      // this walker requires.
      if (file_flags & 2) p += 4;
      if (!(file_flags & 4)) return fail("file without data CRC");
      const std::uint32_t data_crc = u32(p);
      p += 4;
      // The name must fill exactly the space up to the extra area.
      if (!vint(p, extra_at, e.compression) || !vint(p, extra_at, host) ||
          !vint(p, extra_at, name_size) || name_size != extra_at - p)
        return fail("bad file header tail");
      e.name = a.substr(p, name_size);
      for (std::size_t r = extra_at; r < end;) {
        std::uint64_t record_size = 0, record_type = 0, time_flags = 0;
        if (!vint(r, end, record_size) || record_size > end - r) return fail("bad extra record");
        const std::size_t record_end = r + record_size;
        if (!vint(r, record_end, record_type)) return fail("bad extra record type");
        // Only type 3 records are read; other types are skipped by their size. A time record is
        // accepted only with flags 2 and exactly one 8-byte value, assembled from two
        // little-endian halves.
        if (record_type == 3) {
          if (!vint(r, record_end, time_flags) || time_flags != 2 || record_end - r != 8)
            return fail("bad time record");
          e.filetime = u32(r) | (static_cast<std::uint64_t>(u32(r + 4)) << 32);
        }
        r = record_end;
      }
      // Data follows the header and its size must equal the file size, so entries are expected to
      // be stored, not packed.
      if (data_size > a.size() - end || data_size != e.size) return fail("bad data size");
      e.data = a.substr(end, data_size);
      if (Crc32(e.data) != data_crc) return fail("data CRC of " + e.name);
      walk.entries.push_back(e);
    } else if (type == 5) {
      // The end header must close the file exactly; any trailing byte is an error.
      if (end + data_size != a.size()) return fail("bytes after the end header");
      return walk;
    } else {
      return fail("unexpected header type " + std::to_string(type));
    }
    pos = end + data_size;
  }
}

class RarTest : public ::testing::Test {
 protected:
  test::TTempDir dir_;
  // Member order matters: `dir_` is constructed first, so its path is ready here.
  fs::path backup_ = dir_.Path() / "backup";
  void SetUp() override { fs::create_directory(backup_); }
  std::string Archive() const { return (backup_ / "db_2026-12-17.rar").string(); }
  // Runs the program over every file in `backup`, excluding `*.rar`, with the archive written into
  // that same folder.
  int Backup(const std::string& archive) {
    return RunRar({"mf", "-ep1", "-y", "-s", "-m5", "-w" + backup_.string(), archive, "-x*.rar",
                   (backup_ / "*.*").string()});
  }
};

TEST_F(RarTest, MovesFilesIntoAnArchiveThatIndependentReadersAccept) {
  std::map<std::string, std::string> files = {
      {"customers.sql", "CREATE TABLE `customers` (id INT);\n"},
      {"customers.txt", std::string("1\t\xC3\xA9t\xC3\xA9\n2\t\\N\n")},
      {"empty.txt", ""},
      {"noext", "x"},
      {"Z\xC3\xBCrich \xE2\x82\xAC.sql", "-- a name that is not ASCII\n"},
  };
  std::string big(3 * 1024 * 1024 + 17, '\0');  // more than one copy buffer
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  files["orders.txt"] = big;
  std::int64_t mtime = 1765900000;
  // Files get mtimes in map (sorted name) order: the first is 1765900000 + 3601 and each next one
  // is 3601 later.
  for (const auto& [name, bytes] : files) WriteFile(backup_ / name, bytes, mtime += 3601);
  WriteFile(backup_ / "older.rar", "not ours", 1700000000);

  ASSERT_EQ(Backup(Archive()), 0);

  // The sources were moved into the archive, while the excluded older.rar is still there with its
  // bytes unchanged.
  EXPECT_EQ(Names(backup_), (std::set<std::string>{"db_2026-12-17.rar", "older.rar"}));
  EXPECT_EQ(ReadFile(backup_ / "older.rar"), "not ours");

  const TWalk walk = Walk(ReadFile(Archive()));
  ASSERT_EQ(walk.error, "");
  EXPECT_EQ(walk.archive_flags, 0x0004u) << "-s marks the archive as solid";
  ASSERT_EQ(walk.entries.size(), files.size());
  mtime = 1765900000;
  // This expects the archive to hold entries in the map's sorted name order, because the mtimes
  // are replayed in that order.
  for (const auto& e : walk.entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(files.count(e.name));
    EXPECT_EQ(e.data, files[e.name]);
    EXPECT_EQ(e.compression, 0u) << "stored, not solid";
    EXPECT_EQ(e.attributes & 0777000, 0100000u) << "a regular file";
    // Worked value: seconds times 10^7 give 100 ns units, plus 2500000 for the quarter second,
    // plus the constant that shifts the count to the 1601 base.
    EXPECT_EQ(e.filetime, (static_cast<std::uint64_t>(mtime += 3601) * 10000000 + 2500000) +
                              116444736000000000ULL);
  }

  const fs::path out = dir_.Path() / "out";
  fs::create_directory(out);
  ASSERT_EQ(RunProgram({"bsdtar", "-x", "-C", out.string(), "-f", Archive()}), 0);
  EXPECT_EQ(Names(out).size(), files.size());
  mtime = 1765900000;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(out / name), bytes);
    // Only whole seconds are compared after extraction.
    EXPECT_EQ(MtimeNs(out / name) / 1000000000, mtime += 3601);
  }
  ASSERT_EQ(RunProgram({"bsdtar", "-t", "-f", Archive()}), 0);
}

TEST_F(RarTest, ArchivesLargerThanTheWritebackStepStayWhole) {
  // The writer hands the archive to the disk every few MiB while it is
  // written; files across those points must come out whole.
  std::map<std::string, std::string> files;
  std::uint32_t seed = 7;
  // Sizes of 9 MiB, 5 MiB + 3 bytes and 70000 bytes, filled with pseudo-random bytes.
  for (const std::size_t size : {9u << 20, (5u << 20) + 3, 70000u}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    files["t" + std::to_string(size) + ".txt"] = bytes;
  }
  for (const auto& [name, bytes] : files) WriteFile(backup_ / name, bytes, 1765900000);

  ASSERT_EQ(Backup(Archive()), 0);

  EXPECT_EQ(Names(backup_), (std::set<std::string>{"db_2026-12-17.rar"}));
  const fs::path out = dir_.Path() / "out";
  fs::create_directory(out);
  ASSERT_EQ(RunProgram({"bsdtar", "-x", "-C", out.string(), "-f", Archive()}), 0);
  EXPECT_EQ(Names(out).size(), files.size());
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadFile(out / name) == bytes) << name;
}

TEST_F(RarTest, WalkerFindsDamage) {
  WriteFile(backup_ / "a.sql", std::string(100, 'a'), 1765900000);
  ASSERT_EQ(Backup(Archive()), 0);
  const std::string good = ReadFile(Archive());
  ASSERT_EQ(Walk(good).error, "");
  // The stored data appears verbatim in the archive, so a search finds its offset.
  const std::size_t data_at = good.find(std::string(100, 'a'));
  struct TCase {
    std::size_t at;
    std::string expected;
  };
  // Each case flips one bit. Byte 12 lies in the first header after the 8-byte signature, so its
  // CRC fails at 8. `data_at - 3` falls in the file header, `data_at + 50` falls in the data, and
  // `size - 2` falls in the end header.
  for (const auto& c : std::vector<TCase>{{8 + 4, "header CRC at byte 8"},
                                          {data_at - 3, "header CRC at byte "},
                                          {data_at + 50, "data CRC of a.sql at byte "},
                                          {good.size() - 2, "header CRC at byte "}}) {
    std::string bad = good;
    bad[c.at] ^= 0x01;
    // `rfind(expected, 0) == 0` is a prefix test, since most offsets depend on the layout.
    EXPECT_EQ(Walk(bad).error.rfind(c.expected, 0), 0u) << c.at << ": " << Walk(bad).error;
  }
  // Dropping the last byte makes the end header's size run past the file.
  EXPECT_EQ(Walk(good.substr(0, good.size() - 1)).error.rfind("bad header size", 0), 0u);
}

TEST_F(RarTest, FailuresLeaveTheFilesInPlace) {
  WriteFile(backup_ / "a.sql", "data", 1765900000);
  WriteFile(backup_ / "keep.rar", "old archive", 1765900000);
  const std::string missing_folder = (dir_.Path() / "no" / "such" / "x.rar").string();
  struct TCase {
    std::vector<std::string> args;
    int status;
  };
  const std::string mask = (backup_ / "*.*").string();
  for (const auto& c : std::vector<TCase>{
           {{"mf", "-ep1", "-y", missing_folder, "-x*.rar", mask}, 9},
           {{"mf", "-ep1", "-y", (backup_ / "keep.rar").string(), mask}, 9},
           // a.sql is stored before the missing file fails the run
           {{"mf", "-ep1", Archive(), (backup_ / "a.sql").string(), (backup_ / "zz.sql").string()},
            2},
           {{"a", "-ep1", Archive(), mask}, 7},
           {{"mf", "-ep1", "-r", Archive(), mask}, 7},
           {{"mf", "-ep1", Archive()}, 7},
           {{"mf"}, 7},
           {{}, 7},
       }) {
    // The third argument names the archive in most cases; shorter argument lists get an empty
    // trace.
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(RunRar(c.args), c.status);
    // After each failing run, `a.sql` is still in place, keep.rar is unchanged, and no archive is
    // left behind.
    EXPECT_EQ(Names(backup_), (std::set<std::string>{"a.sql", "keep.rar"}));
    EXPECT_EQ(ReadFile(backup_ / "keep.rar"), "old archive");
  }
  // Nothing is created outside `backup` either, not even the missing folder of the first case.
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"backup"}));
}

TEST_F(RarTest, EmptyFolderGivesNoArchive) {
  // With nothing to add, the run exits with 10 and writes no archive.
  EXPECT_EQ(Backup(Archive()), 10);
  EXPECT_TRUE(Names(backup_).empty());
  WriteFile(backup_ / "only.rar", "x", 1765900000);
  EXPECT_EQ(Backup(Archive()), 10) << "excluded files are not files to add";
  EXPECT_EQ(Names(backup_), (std::set<std::string>{"only.rar"}));
}

TEST(RemoveStoredFilesTest, DeletesOnlyUnchangedFilesAndReportsTheRestInOrder) {
  test::TTempDir dir;
  // More files than are deleted at once, of different sizes, with the ones
  // that must stay spread among them.
  std::vector<TRarStoredFile> stored;
  for (int i = 0; i < 40; ++i) {
    const fs::path path = dir.Path() / ("f" + std::to_string(i));
    // Sizes vary as `i*37 % 11` thousand bytes: f1 gets 4000 and f3 gets 1000.
    WriteFile(path, std::string(static_cast<std::size_t>(i * 37 % 11) * 1000, 'x'), 1765900000);
    stored.push_back({path.string(), path.filename().string(),
                      static_cast<std::uint64_t>(fs::file_size(path)), MtimeNs(path)});
  }
  // f3 grows by one byte, f17 keeps its size but its mtime moves one second later, and f25 is gone
  // before the call.
  WriteFile(stored[3].source, std::string(stored[3].size + 1, 'y'), 1765900000);  // grew
  WriteFile(stored[17].source, std::string(stored[17].size, 'x'), 1765900001);    // touched
  fs::remove(stored[25].source);                                                  // already gone
  // Unchanged, but unlink() refuses it.
  const fs::path folder = dir.Path() / "folder";
  fs::create_directory(folder);
  WriteFile(folder / "inside", "x", 1765900000);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Inserted at 30, which shifts only later entries, so indices 3 and 17 still name f3 and f17.
  // Its recorded size and mtime match, so only unlink can fail.
  stored.insert(stored.begin() + 30, {folder.string(), "folder",
                                      static_cast<std::uint64_t>(st.st_size), MtimeNs(folder)});

  const std::vector<std::string> problems = RemoveStoredFiles(stored);

  // Problems come in `stored` order. The already missing f25 is expected to produce no message.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          stored[3].source + " changed after it was archived; not deleted",
                          stored[17].source + " changed after it was archived; not deleted",
                          "cannot delete " + folder.string() + ": Is a directory",
                      }));
  // Every other unchanged file was deleted.
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"f3", "f17", "folder"}));
}

}  // namespace
}  // namespace velmora
