/*
 * Builds TCfbNode trees from streams of repeatable pseudo-random bytes, compares trees, and reads
 * a written compound file's layout so a test can find or damage exact bytes. TreeDifference walks
 * two trees in step and reports the path of the first mismatch. TLayout keeps a reference to the
 * file bytes. Its constructor gathers the FAT sector list from the header and then the DIFAT
 * chain, and only then follows the directory and mini FAT chains through that FAT. Its accessors
 * turn sector, mini sector and entry numbers into byte offsets that Le32 and Set32 then read or
 * write.
 */
#pragma once
// What the compound-file tests share: trees to write and compare, and a
// view of a written file's FAT, directory and mini FAT that aims damage at
// precise bytes. Header-only; tests only.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/CodePage.h"
#include "workbook/CfbFormat.h"

namespace velmora::cfb_test {

using Bytes = std::vector<std::uint8_t>;

// kEnd closes a FAT chain, kFree marks an unused sector and kFatMark a sector that holds FAT.
// kNone is the directory's "no link" value and has the same bits as kFree.
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kFatMark = 0xFFFFFFFD;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// ------------------------------------------------------------- building --

inline Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // The +1 keeps seed 0 from a zero state, which xorshift would never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of the state after one xorshift step. Equal n and seed give
    // equal bytes, so a test can build the same data again.
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline TCfbNode Stream(std::u16string name, Bytes data) {
  TCfbNode node;
  node.name = std::move(name);
  node.data = std::move(data);
  return node;
}

inline TCfbNode Storage(std::u16string name, std::vector<TCfbNode> children) {
  TCfbNode node;
  node.name = std::move(name);
  node.is_storage = true;
  node.children = std::move(children);
  return node;
}

inline TCfbNode Root(std::vector<TCfbNode> children) {
  return Storage(u"Root Entry", std::move(children));
}

inline std::string Utf8(std::u16string_view s) { return Utf16ToUtf8(s); }

// First difference between two trees ("" when equal), children in order.
inline std::string TreeDifference(const TCfbNode& a, const TCfbNode& b, const std::string& path) {
  // Only the node's own kind, data and child count are checked here. The caller compares names, so
  // the two roots' names are never compared.
  if (a.is_storage != b.is_storage) return path + ": kind differs";
  if (a.data != b.data) return path + ": data differs";
  if (a.children.size() != b.children.size()) return path + ": child count differs";
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    const TCfbNode& x = a.children[i];
    const TCfbNode& y = b.children[i];
    std::string where = path + "/" + Utf8(x.name);
    // The name is checked here rather than at the top so that the message can carry x's path.
    if (x.name != y.name) return where + ": name differs from " + Utf8(y.name);
    std::string inner = TreeDifference(x, y, where);
    if (!inner.empty()) return inner;
  }
  return "";
}

// ---------------------------------------------------- looking at a file --

inline std::uint32_t Le32(const Bytes& f, std::size_t at) {
  // The top byte is widened first because a uint8_t promotes to int, and shifting 0x80 or more
  // left by 24 would overflow it.
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (std::uint32_t{f[at + 3]} << 24);
}
inline std::uint16_t Le16(const Bytes& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
inline void Set32(Bytes& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Set16(Bytes& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Where things are in a valid file: FAT, directory, mini FAT. Used to aim
// damage precisely; it trusts the file.
class TLayout {
 public:
  explicit TLayout(const Bytes& f) : f_(f) {
    // The header's sector shift at 0x1E: 9 gives 512-byte sectors.
    sector_size_ = 1u << Le16(f, 0x1E);
    // The header holds the FAT sector count at 0x2C and lists the first 109 FAT sectors from 0x4C.
    std::uint32_t fat_count = Le32(f, 0x2C);
    for (std::uint32_t i = 0; i < fat_count && i < 109; ++i)
      fat_sectors_.push_back(Le32(f, 0x4C + 4 * i));
    // This runs only while more than the header's 109 are needed. It starts at 0x44, and the last
    // 4 bytes of each DIFAT sector link to the next one, so a 512-byte sector lists 127 FAT
    // sectors.
    for (std::uint32_t d = Le32(f, 0x44); fat_sectors_.size() < fat_count;
         d = Le32(f, Offset(d) + sector_size_ - 4)) {
      difat_sectors_.push_back(d);
      for (std::uint32_t i = 0; i + 1 < sector_size_ / 4 && fat_sectors_.size() < fat_count; ++i) {
        fat_sectors_.push_back(Le32(f, Offset(d) + 4 * i));
      }
    }
    // These must come after the FAT list is complete, since Chain reads it through Next.
    dir_sectors_ = Chain(Le32(f, 0x30));
    minifat_sectors_ = Chain(Le32(f, 0x3C));
  }

  std::size_t Offset(std::uint32_t sector) const {
    // Sector 0 starts after the header's own sector, so with 512 bytes sector 3 sits at 2048.
    return (sector + std::size_t{1}) * sector_size_;
  }
  std::size_t FatEntry(std::uint32_t s) const {
    // With 512-byte sectors each FAT sector holds 128 entries, so entry 300 is slot 44 of the
    // third FAT sector.
    return Offset(fat_sectors_[s / (sector_size_ / 4)]) + 4 * (s % (sector_size_ / 4));
  }
  std::uint32_t Next(std::uint32_t s) const { return Le32(f_, FatEntry(s)); }
  std::vector<std::uint32_t> Chain(std::uint32_t s) const {
    std::vector<std::uint32_t> out;
    for (; s != kEnd && s != kFree; s = Next(s)) out.push_back(s);
    return out;
  }
  std::size_t MiniFatEntry(std::uint32_t m) const {
    return Offset(minifat_sectors_[m / (sector_size_ / 4)]) + 4 * (m % (sector_size_ / 4));
  }
  std::vector<std::uint32_t> MiniChain(std::uint32_t m) const {
    std::vector<std::uint32_t> out;
    for (; m != kEnd && m != kFree; m = Le32(f_, MiniFatEntry(m))) out.push_back(m);
    return out;
  }
  std::uint32_t EntryCount() const {
    return static_cast<std::uint32_t>(dir_sectors_.size() * sector_size_ / 128);
  }
  std::size_t Entry(std::uint32_t i) const {
    return Offset(dir_sectors_[i / (sector_size_ / 128)]) + 128 * (i % (sector_size_ / 128));
  }
  std::u16string Name(std::uint32_t i) const {
    std::u16string name;
    std::size_t length = Le16(f_, Entry(i) + 64);  // bytes, with the terminating zero
    // k + 2 < length leaves out the terminating zero: a length of 10 gives 4 characters.
    for (std::size_t k = 0; k + 2 < length; k += 2)
      name += static_cast<char16_t>(Le16(f_, Entry(i) + k));
    return name;
  }
  std::uint32_t Find(std::u16string_view name) const {
    for (std::uint32_t i = 0; i < EntryCount(); ++i) {
      // Type 0 marks an unused entry, so padding entries are never matched.
      if (f_[Entry(i) + 66] != 0 && Name(i) == name) return i;
    }
    // On a miss the test is marked failed and 0, the root entry, is returned so that it can go on.
    ADD_FAILURE() << "no entry " << Utf8(name);
    return 0;
  }
  std::uint8_t Type(std::uint32_t i) const { return f_[Entry(i) + 66]; }
  std::uint8_t Color(std::uint32_t i) const { return f_[Entry(i) + 67]; }
  std::uint32_t Left(std::uint32_t i) const { return Le32(f_, Entry(i) + 68); }
  std::uint32_t Right(std::uint32_t i) const { return Le32(f_, Entry(i) + 72); }
  std::uint32_t Child(std::uint32_t i) const { return Le32(f_, Entry(i) + 76); }
  // For a stream below the cutoff this is a mini sector number. For entry 0 it is the mini
  // stream's first sector.
  std::uint32_t Start(std::uint32_t i) const { return Le32(f_, Entry(i) + 116); }
  std::uint32_t Size(std::uint32_t i) const { return Le32(f_, Entry(i) + 120); }

  const std::vector<std::uint32_t>& DifatSectors() const { return difat_sectors_; }
  const std::vector<std::uint32_t>& DirSectors() const { return dir_sectors_; }

 private:
  // The bytes must outlive the layout. Edits made through Set32 show in later reads, but the
  // sector lists cached at construction are not rebuilt.
  const Bytes& f_;
  std::uint32_t sector_size_ = 512;
  std::vector<std::uint32_t> fat_sectors_;
  std::vector<std::uint32_t> difat_sectors_;
  std::vector<std::uint32_t> dir_sectors_;
  std::vector<std::uint32_t> minifat_sectors_;
};

// Workbook and ThisWorkbook are at or above 4096 bytes and the other streams below it. The tree
// nests storages two deep and includes an empty stream.
inline TCfbNode MacroProjectTree() {
  return Root({
      Stream(u"Workbook", Pattern(20000, 1)),
      Storage(u"_VBA_PROJECT_CUR",
              {Stream(u"PROJECT", Pattern(450, 2)), Stream(u"PROJECTwm", Pattern(60, 3)),
               Storage(u"VBA",
                       {Stream(u"_VBA_PROJECT", Pattern(2300, 4)), Stream(u"dir", Pattern(700, 5)),
                        Stream(u"ThisWorkbook", Pattern(5200, 6)),
                        Stream(u"Module1", Pattern(1300, 7)), Stream(u"__SRP_0", Pattern(0, 8))})}),
      Stream(u"Ctls", Pattern(110, 9)),
  });
}

}  // namespace velmora::cfb_test
