#include "workbook/Cfb.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "workbook/XlsBytes.h"

namespace velmora {
namespace {

// Special sector numbers of the FAT, DIFAT and directory.
constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kHeaderDifatOffset = 0x4C;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint32_t kMiniStreamCutoff = 4096;
constexpr std::size_t kMiniSectorSize = 64;
constexpr std::size_t kMaxNameLength = 31;
constexpr std::uint64_t kMaxV3StreamSize = 0x80000000;

// Writer geometry (version 3).
constexpr std::size_t kSectorSize = 512;
constexpr std::size_t kIdsPerSector = kSectorSize / 4;

enum : std::uint8_t { kTypeUnused = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };
enum : std::uint8_t { kRed = 0, kBlack = 1 };

// Field offsets inside a directory entry.
constexpr std::size_t kEntryNameLength = 64;
constexpr std::size_t kEntryType = 66;
constexpr std::size_t kEntryColor = 67;
constexpr std::size_t kEntryLeft = 68;
constexpr std::size_t kEntryRight = 72;
constexpr std::size_t kEntryChild = 76;
constexpr std::size_t kEntryStart = 116;
constexpr std::size_t kEntrySizeField = 120;

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Simple upper-case mapping of the scripts names are written in: Latin,
// Greek, Cyrillic and the full-width Latin letters.
char16_t UpperChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return static_cast<char16_t>(c & ~1u);
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1u) ? c : static_cast<char16_t>(c - 1);
  }
  if (c == 0x17F) return u'S';
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

// A name for messages: ASCII as it is, everything else as '?'.
std::string NameForMessage(std::u16string_view name) {
  std::string out = "\"";
  for (char16_t c : name) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out + "\"";
}

// ---------------------------------------------------------------- writer --

struct TWriteEntry {
  const TCfbNode* node = nullptr;  // nullptr for the root entry
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  std::uint8_t color = kBlack;
  std::uint32_t start = kEndOfChain;
  std::uint64_t size = 0;
  int depth = 0;
};

// Links `sorted` (entry numbers in name order) into a balanced binary search
// tree and returns its root. All levels but the last are full; the nodes of a
// partly filled last level are red, every other node black, so every path
// from the root to a leaf passes the same number of black nodes and no red
// node has a red child.
std::uint32_t LinkSiblings(std::vector<TWriteEntry>& entries,
                           const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi,
                           int depth, int black_levels) {
  if (lo >= hi) return kNoStream;
  std::size_t mid = lo + (hi - lo) / 2;
  TWriteEntry& entry = entries[sorted[mid]];
  entry.color = depth < black_levels ? kBlack : kRed;
  entry.left = LinkSiblings(entries, sorted, lo, mid, depth + 1, black_levels);
  entry.right = LinkSiblings(entries, sorted, mid + 1, hi, depth + 1, black_levels);
  return sorted[mid];
}

int FloorLog2(std::uint64_t n) {
  int r = 0;
  while (n >>= 1) ++r;
  return r;
}

// Lays out a run of `count` consecutive sectors starting at `first` as one
// chain in `fat`.
void ChainRun(std::vector<std::uint32_t>& fat, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    fat[first + i] = i + 1 < count ? static_cast<std::uint32_t>(first + i + 1) : kEndOfChain;
  }
}

void WriteEntry(std::uint8_t* p, std::u16string_view name, std::uint8_t type,
                const TWriteEntry& entry) {
  for (std::size_t i = 0; i < name.size(); ++i) Put16(p + 2 * i, name[i]);
  Put16(p + kEntryNameLength, static_cast<std::uint16_t>((name.size() + 1) * 2));
  p[kEntryType] = type;
  p[kEntryColor] = entry.color;
  Put32(p + kEntryLeft, entry.left);
  Put32(p + kEntryRight, entry.right);
  Put32(p + kEntryChild, entry.child);
  Put32(p + kEntryStart, entry.start);
  Put64(p + kEntrySizeField, entry.size);
}

// A stream's bytes: its given pieces, else its data.
std::vector<std::span<const std::uint8_t>> StreamPieces(const TCfbNode& node,
                                                        const TCfbStreamPieces& given) {
  for (const auto& [stream, pieces] : given) {
    if (stream == &node) return pieces;
  }
  return {std::span<const std::uint8_t>(node.data)};
}

std::uint64_t StreamSize(const TCfbNode& node, const TCfbStreamPieces& given) {
  std::uint64_t size = 0;
  for (const auto& piece : StreamPieces(node, given)) size += piece.size();
  return size;
}

// Zeros that pad a stream to its last sector's end.
constexpr std::uint8_t kZeroSector[kSectorSize] = {};

}  // namespace

std::vector<std::uint8_t> CfbWrite(const TCfbNode& root) {
  const TCfbImage image = CfbLayout(root);
  std::vector<std::uint8_t> out;
  out.reserve(image.Size());
  for (const auto& piece : image.pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TCfbImage CfbLayout(const TCfbNode& root, const TCfbStreamPieces& stream_pieces) {
  // Directory entries, breadth first: a storage's children get consecutive
  // numbers in their given order.
  std::vector<TWriteEntry> entries(1);
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const TCfbNode& storage = entries[at].node ? *entries[at].node : root;
    if (!storage.is_storage && entries[at].node) continue;
    if (storage.children.empty()) continue;
    int depth = entries[at].depth + 1;
    if (depth > kCfbMaxDepth) {
      throw std::invalid_argument("compound file: storages nest too deeply at " +
                                  NameForMessage(storage.name));
    }
    std::vector<std::uint32_t> sorted;
    for (const TCfbNode& child : storage.children) {
      if (child.name.empty() || child.name.size() > kMaxNameLength) {
        throw std::invalid_argument("compound file: bad entry name " + NameForMessage(child.name));
      }
      if (!child.is_storage && StreamSize(child, stream_pieces) > kMaxV3StreamSize) {
        throw std::length_error("compound file: stream " + NameForMessage(child.name) +
                                " is larger than 2 GiB");
      }
      sorted.push_back(static_cast<std::uint32_t>(entries.size()));
      TWriteEntry entry;
      entry.node = &child;
      entry.depth = depth;
      entries.push_back(entry);
    }
    auto name_of = [&](std::uint32_t i) -> std::u16string_view { return entries[i].node->name; };
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CfbCompareNames(name_of(a), name_of(b)) < 0;
    });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (CfbCompareNames(name_of(sorted[i - 1]), name_of(sorted[i])) == 0) {
        throw std::invalid_argument("compound file: two entries named " +
                                    NameForMessage(name_of(sorted[i])) + " in one storage");
      }
    }
    entries[at].child =
        LinkSiblings(entries, sorted, 0, sorted.size(), 0, FloorLog2(sorted.size() + 1));
  }

  // Sector plan: directory, mini FAT, mini stream, regular streams, FAT, DIFAT.
  std::uint64_t mini_sectors = 0;
  std::uint64_t regular_stream_sectors = 0;
  for (TWriteEntry& entry : entries) {
    if (!entry.node || entry.node->is_storage) continue;
    entry.size = StreamSize(*entry.node, stream_pieces);
    if (entry.size == 0) continue;
    if (entry.size < kMiniStreamCutoff) {
      entry.start = static_cast<std::uint32_t>(mini_sectors);
      mini_sectors += CeilDiv(entry.size, kMiniSectorSize);
    } else {
      regular_stream_sectors += CeilDiv(entry.size, kSectorSize);
    }
  }
  const std::uint64_t dir_sectors = CeilDiv(entries.size() * kEntrySize, kSectorSize);
  const std::uint64_t minifat_sectors = CeilDiv(mini_sectors * 4, kSectorSize);
  const std::uint64_t mini_stream_bytes = mini_sectors * kMiniSectorSize;
  const std::uint64_t mini_stream_sectors = CeilDiv(mini_stream_bytes, kSectorSize);
  const std::uint64_t content =
      dir_sectors + minifat_sectors + mini_stream_sectors + regular_stream_sectors;
  std::uint64_t fat_sectors = CeilDiv(content, kIdsPerSector);
  std::uint64_t difat_sectors = 0;
  for (;;) {
    difat_sectors = fat_sectors > kHeaderDifatEntries
                        ? CeilDiv(fat_sectors - kHeaderDifatEntries, kIdsPerSector - 1)
                        : 0;
    if (fat_sectors * kIdsPerSector >= content + fat_sectors + difat_sectors) break;
    ++fat_sectors;
  }
  const std::uint64_t total_sectors = content + fat_sectors + difat_sectors;
  if (total_sectors > kMaxRegSect) throw std::length_error("compound file: too large");

  const std::uint64_t dir_first = 0;
  const std::uint64_t minifat_first = dir_first + dir_sectors;
  const std::uint64_t mini_stream_first = minifat_first + minifat_sectors;
  std::uint64_t next_sector = mini_stream_first + mini_stream_sectors;
  const std::uint64_t fat_first = content;
  const std::uint64_t difat_first = fat_first + fat_sectors;

  std::vector<std::uint32_t> fat(fat_sectors * kIdsPerSector, kFreeSect);
  ChainRun(fat, dir_first, dir_sectors);
  ChainRun(fat, minifat_first, minifat_sectors);
  ChainRun(fat, mini_stream_first, mini_stream_sectors);
  for (std::uint64_t i = 0; i < fat_sectors; ++i) fat[fat_first + i] = kFatSect;
  for (std::uint64_t i = 0; i < difat_sectors; ++i) fat[difat_first + i] = kDifSect;

  // The container's own sectors lie before the regular streams (header,
  // directory, mini FAT, mini stream) and after them (FAT, DIFAT).
  TCfbImage image;
  const std::uint64_t regular_first = next_sector;
  image.head.assign(kHeaderSize + regular_first * kSectorSize, 0);
  image.tail.assign((fat_sectors + difat_sectors) * kSectorSize, 0);
  auto sector = [&](std::uint64_t s) {
    return s >= fat_first ? image.tail.data() + (s - fat_first) * kSectorSize
                          : image.head.data() + kHeaderSize + s * kSectorSize;
  };
  image.pieces.emplace_back(image.head);

  std::vector<std::uint32_t> minifat(minifat_sectors * kIdsPerSector, kFreeSect);
  std::uint8_t* mini_stream = mini_sectors ? sector(mini_stream_first) : nullptr;
  for (TWriteEntry& entry : entries) {
    if (!entry.node || entry.node->is_storage || entry.size == 0) continue;
    const std::vector<std::span<const std::uint8_t>> pieces =
        StreamPieces(*entry.node, stream_pieces);
    if (entry.size < kMiniStreamCutoff) {
      std::uint8_t* at = mini_stream + entry.start * kMiniSectorSize;
      for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
      }
      ChainRun(minifat, entry.start, CeilDiv(entry.size, kMiniSectorSize));
    } else {
      std::uint64_t count = CeilDiv(entry.size, kSectorSize);
      entry.start = static_cast<std::uint32_t>(next_sector);
      for (const auto& piece : pieces) {
        if (!piece.empty()) image.pieces.push_back(piece);
      }
      const std::size_t padding = static_cast<std::size_t>(count * kSectorSize - entry.size);
      if (padding) image.pieces.emplace_back(kZeroSector, padding);
      ChainRun(fat, next_sector, count);
      next_sector += count;
    }
  }
  image.pieces.emplace_back(image.tail);
  for (std::size_t i = 0; i < minifat.size(); ++i) {
    Put32(sector(minifat_first) + 4 * i, minifat[i]);
  }
  for (std::size_t i = 0; i < fat.size(); ++i) Put32(sector(fat_first) + 4 * i, fat[i]);

  TWriteEntry& root_entry = entries[0];
  root_entry.color = kBlack;
  root_entry.start = mini_sectors ? static_cast<std::uint32_t>(mini_stream_first) : kEndOfChain;
  root_entry.size = mini_stream_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* p = sector(dir_first) + i * kEntrySize;
    if (i == 0) {
      WriteEntry(p, u"Root Entry", kTypeRoot, entries[0]);
    } else {
      const TCfbNode& node = *entries[i].node;
      WriteEntry(p, node.name, node.is_storage ? kTypeStorage : kTypeStream, entries[i]);
    }
  }
  for (std::size_t i = entries.size(); i < dir_sectors * kSectorSize / kEntrySize; ++i) {
    std::uint8_t* p = sector(dir_first) + i * kEntrySize;
    Put32(p + kEntryLeft, kNoStream);
    Put32(p + kEntryRight, kNoStream);
    Put32(p + kEntryChild, kNoStream);
  }

  // Header.
  std::uint8_t* h = image.head.data();
  std::memcpy(h, kSignature, sizeof kSignature);
  Put16(h + 0x18, 0x003E);  // minor version
  Put16(h + 0x1A, 0x0003);  // major version
  Put16(h + 0x1C, 0xFFFE);  // byte order mark
  Put16(h + 0x1E, 9);       // sector shift: 512 bytes
  Put16(h + 0x20, 6);       // mini sector shift: 64 bytes
  Put32(h + 0x2C, static_cast<std::uint32_t>(fat_sectors));
  Put32(h + 0x30, static_cast<std::uint32_t>(dir_first));
  Put32(h + 0x38, kMiniStreamCutoff);
  Put32(h + 0x3C, minifat_sectors ? static_cast<std::uint32_t>(minifat_first) : kEndOfChain);
  Put32(h + 0x40, static_cast<std::uint32_t>(minifat_sectors));
  Put32(h + 0x44, difat_sectors ? static_cast<std::uint32_t>(difat_first) : kEndOfChain);
  Put32(h + 0x48, static_cast<std::uint32_t>(difat_sectors));
  for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
    Put32(h + kHeaderDifatOffset + 4 * i,
          i < fat_sectors ? static_cast<std::uint32_t>(fat_first + i) : kFreeSect);
  }
  // DIFAT sectors: 127 FAT sector numbers each, then the next DIFAT sector.
  for (std::uint64_t d = 0; d < difat_sectors; ++d) {
    std::uint8_t* p = sector(difat_first + d);
    for (std::size_t i = 0; i + 1 < kIdsPerSector; ++i) {
      std::uint64_t fat_index = kHeaderDifatEntries + d * (kIdsPerSector - 1) + i;
      Put32(p + 4 * i, fat_index < fat_sectors ? static_cast<std::uint32_t>(fat_first + fat_index)
                                               : kFreeSect);
    }
    Put32(p + 4 * (kIdsPerSector - 1),
          d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_first + d + 1) : kEndOfChain);
  }
  return image;
}

// ---------------------------------------------------------------- reader --

namespace {

// Owners of sectors while a file is checked; a stream's owner is its entry
// number plus kOwnerEntryBase.
enum : std::uint32_t {
  kOwnerNone = 0,
  kOwnerFat,
  kOwnerDifat,
  kOwnerDirectory,
  kOwnerMiniFat,
  kOwnerMiniStream,
  kOwnerEntryBase = 16,
};

struct TDamage {
  TCfbError error;
};

class TCfbReader {
 public:
  explicit TCfbReader(std::span<const std::uint8_t> file) : file_(file) {}

  void Read(TCfbNode* root);

 private:
  [[noreturn]] void Fail(std::string message, std::uint64_t offset) const {
    throw TDamage{TCfbError{std::move(message), offset}};
  }

  void ReadHeader();
  void ReadFat();
  void ReadDirectory();
  void ReadMiniStream();
  void BuildTree(TCfbNode* root);

  std::string OwnerName(std::uint32_t owner) const;
  std::uint64_t SectorOffset(std::uint32_t s) const {
    return (std::uint64_t{s} + 1) * sector_size_;
  }

  // The regular sectors (chained by the FAT) or the mini sectors (chained
  // by the mini FAT, inside the mini stream).
  struct TSpace {
    const char* chain;                                // "chain" or "mini chain"
    const char* unit;                                 // "sector" or "mini sector"
    const char* outside;                              // where a sector past the end would be
    const std::vector<std::uint32_t>* table;          // next sector of each sector
    const std::vector<std::uint32_t>* table_sectors;  // file sectors holding `table`
    std::vector<std::uint32_t>* owners;               // who holds each sector
    std::span<const std::uint8_t> bytes;              // the sectors' bytes
    std::uint64_t first_offset;                       // offset of sector 0 in `bytes`
    std::uint32_t sector_size;
  };
  TSpace Regular() {
    return {"chain",  "sector", "the file",   &fat_,       &fat_sectors_,
            &owners_, file_,    sector_size_, sector_size_};
  }
  TSpace Mini() {
    return {"mini chain",      "mini sector", "the mini stream", &minifat_,
            &minifat_sectors_, &mini_owners_, mini_stream_,      0,
            kMiniSectorSize};
  }

  // Follows the chain from `start` (named at file offset `origin`),
  // claiming every sector for `owner`; fails on a loop, a sector outside the
  // space or its table, or one that another chain holds.
  std::vector<std::uint32_t> FollowChain(const TSpace& space, std::uint32_t start,
                                         std::uint32_t owner, std::uint64_t origin);
  // Copies `size` bytes stored in `sectors`; fails when the chain is too
  // short (the size, recorded at `size_origin`, lies) or the bytes end first.
  std::vector<std::uint8_t> CopyChain(const TSpace& space,
                                      const std::vector<std::uint32_t>& sectors, std::uint64_t size,
                                      std::uint32_t owner, std::uint64_t size_origin) const;
  // Both, for `size` bytes; `origin` is where the start sector is named.
  std::vector<std::uint8_t> ReadChain(const TSpace& space, std::uint32_t start, std::uint64_t size,
                                      std::uint32_t owner, std::uint64_t origin,
                                      std::uint64_t size_origin) {
    return CopyChain(space, FollowChain(space, start, owner, origin), size, owner, size_origin);
  }
  std::vector<std::uint8_t> ReadStream(std::uint32_t entry);

  const std::uint8_t* Entry(std::uint32_t i) const { return directory_.data() + i * kEntrySize; }
  std::uint64_t EntryOffset(std::uint32_t i) const;
  std::u16string EntryName(std::uint32_t i) const;

  std::span<const std::uint8_t> file_;
  int major_version_ = 3;
  std::uint32_t sector_size_ = 512;
  std::uint32_t sector_count_ = 0;  // sectors that start inside the file
  std::uint32_t fat_sector_count_ = 0;
  std::uint32_t first_dir_sector_ = 0;
  std::uint32_t first_minifat_sector_ = 0;
  std::uint32_t minifat_sector_count_ = 0;
  std::uint32_t first_difat_sector_ = 0;
  std::uint32_t difat_sector_count_ = 0;

  std::vector<std::uint32_t> owners_;       // per sector of the file
  std::vector<std::uint32_t> fat_sectors_;  // FAT sector numbers, in order
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> dir_sectors_;
  std::vector<std::uint8_t> directory_;
  std::uint32_t entry_count_ = 0;
  std::vector<std::uint32_t> minifat_;
  std::vector<std::uint32_t> minifat_sectors_;
  std::vector<std::uint8_t> mini_stream_;
  std::vector<std::uint32_t> mini_owners_;  // per mini sector
};

std::uint64_t TCfbReader::EntryOffset(std::uint32_t i) const {
  std::uint32_t per_sector = sector_size_ / kEntrySize;
  return SectorOffset(dir_sectors_[i / per_sector]) + kEntrySize * (i % per_sector);
}

std::u16string TCfbReader::EntryName(std::uint32_t i) const {
  const std::uint8_t* p = Entry(i);
  std::uint16_t length = Get16(p + kEntryNameLength);
  std::u16string name;
  if (length >= 2 && length <= 64 && length % 2 == 0) {
    for (std::size_t k = 0; k + 1 < length / 2u; ++k)
      name += static_cast<char16_t>(Get16(p + 2 * k));
  }
  return name;
}

std::string TCfbReader::OwnerName(std::uint32_t owner) const {
  switch (owner) {
    case kOwnerFat:
      return "the FAT";
    case kOwnerDifat:
      return "the DIFAT";
    case kOwnerDirectory:
      return "the directory";
    case kOwnerMiniFat:
      return "the mini FAT";
    case kOwnerMiniStream:
      return "the mini stream";
    default:
      break;
  }
  std::uint32_t entry = owner - kOwnerEntryBase;
  return "stream " + NameForMessage(EntryName(entry)) + " (entry " + std::to_string(entry) + ")";
}

void TCfbReader::ReadHeader() {
  if (file_.size() < kHeaderSize) Fail("file shorter than a compound-file header", 0);
  const std::uint8_t* h = file_.data();
  if (std::memcmp(h, kSignature, sizeof kSignature) != 0) Fail("no compound-file signature", 0);
  if (Get16(h + 0x1C) != 0xFFFE) Fail("bad byte order mark", 0x1C);
  major_version_ = Get16(h + 0x1A);
  if (major_version_ != 3 && major_version_ != 4) {
    Fail("unsupported major version " + std::to_string(major_version_), 0x1A);
  }
  std::uint16_t shift = Get16(h + 0x1E);
  if (shift != (major_version_ == 3 ? 9 : 12)) {
    Fail("sector shift " + std::to_string(shift) + " does not fit version " +
             std::to_string(major_version_),
         0x1E);
  }
  if (Get16(h + 0x20) != 6) Fail("mini sector shift is not 6", 0x20);
  if (Get32(h + 0x38) != kMiniStreamCutoff) Fail("mini-stream cutoff is not 4096", 0x38);
  sector_size_ = 1u << shift;
  if (file_.size() < sector_size_) Fail("file shorter than its header sector", file_.size());
  std::uint64_t count = CeilDiv(file_.size() - sector_size_, sector_size_);
  sector_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxRegSect + 1ull));
  fat_sector_count_ = Get32(h + 0x2C);
  first_dir_sector_ = Get32(h + 0x30);
  first_minifat_sector_ = Get32(h + 0x3C);
  minifat_sector_count_ = Get32(h + 0x40);
  first_difat_sector_ = Get32(h + 0x44);
  difat_sector_count_ = Get32(h + 0x48);
  owners_.assign(sector_count_, kOwnerNone);
}

void TCfbReader::ReadFat() {
  const std::uint8_t* h = file_.data();
  if (fat_sector_count_ == 0) Fail("header counts no FAT sectors", 0x2C);
  if (fat_sector_count_ > sector_count_) {
    Fail("header counts " + std::to_string(fat_sector_count_) + " FAT sectors in a file of " +
             std::to_string(sector_count_) + " sectors",
         0x2C);
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> listed;  // FAT sector, where it is named
  for (std::size_t i = 0; i < kHeaderDifatEntries && listed.size() < fat_sector_count_; ++i) {
    listed.emplace_back(Get32(h + kHeaderDifatOffset + 4 * i), kHeaderDifatOffset + 4 * i);
  }
  const std::uint32_t per_difat = sector_size_ / 4 - 1;
  std::uint32_t difat = first_difat_sector_;
  std::uint64_t difat_origin = 0x44;
  std::uint32_t difat_seen = 0;
  while (listed.size() < fat_sector_count_) {
    if (difat >= sector_count_) {
      Fail(difat == kEndOfChain || difat == kFreeSect
               ? "DIFAT ends after " + std::to_string(listed.size()) + " of " +
                     std::to_string(fat_sector_count_) + " FAT sectors"
               : "DIFAT sector " + std::to_string(difat) + " lies outside the file",
           difat_origin);
    }
    if (owners_[difat] != kOwnerNone)
      Fail("DIFAT loops at sector " + std::to_string(difat), difat_origin);
    owners_[difat] = kOwnerDifat;
    ++difat_seen;
    if (SectorOffset(difat) + sector_size_ > file_.size()) {
      Fail("DIFAT sector " + std::to_string(difat) + " is cut off by the end of the file",
           SectorOffset(difat));
    }
    const std::uint8_t* p = file_.data() + SectorOffset(difat);
    for (std::uint32_t i = 0; i < per_difat && listed.size() < fat_sector_count_; ++i) {
      listed.emplace_back(Get32(p + 4 * i), SectorOffset(difat) + 4 * i);
    }
    difat_origin = SectorOffset(difat) + 4 * per_difat;
    difat = Get32(p + 4 * per_difat);
  }
  if (difat_seen != difat_sector_count_) {
    Fail("header counts " + std::to_string(difat_sector_count_) + " DIFAT sectors, the FAT needs " +
             std::to_string(difat_seen),
         0x48);
  }

  fat_.reserve(std::size_t{fat_sector_count_} * (sector_size_ / 4));
  for (const auto& [s, origin] : listed) {
    if (s >= sector_count_) {
      Fail("FAT sector " + std::to_string(s) + " lies outside the file", origin);
    }
    if (owners_[s] != kOwnerNone) {
      Fail("FAT sector " + std::to_string(s) + " is also used by " + OwnerName(owners_[s]), origin);
    }
    if (SectorOffset(s) + sector_size_ > file_.size()) {
      Fail("FAT sector " + std::to_string(s) + " is cut off by the end of the file",
           SectorOffset(s));
    }
    owners_[s] = kOwnerFat;
    fat_sectors_.push_back(s);
    const std::uint8_t* p = file_.data() + SectorOffset(s);
    for (std::uint32_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(Get32(p + 4 * i));
  }
}

std::vector<std::uint32_t> TCfbReader::FollowChain(const TSpace& space, std::uint32_t start,
                                                   std::uint32_t owner, std::uint64_t origin) {
  const std::vector<std::uint32_t>& table = *space.table;
  std::vector<std::uint32_t>& owners = *space.owners;
  // Messages are built only when something is wrong.
  auto chain = [&] { return std::string(space.chain) + " of " + OwnerName(owner); };
  auto at = [&](std::uint32_t s) {
    return std::string(" ") + space.unit + " " + std::to_string(s);
  };
  std::vector<std::uint32_t> sectors;
  for (std::uint32_t s = start; s != kEndOfChain; s = table[s]) {
    if (s > kMaxRegSect) {
      Fail(chain() + " reaches a " +
               (s == kFreeSect  ? "free"
                : s == kFatSect ? "FAT"
                : s == kDifSect ? "DIFAT"
                                : "reserved") +
               " mark",
           origin);
    }
    if (s >= owners.size()) {
      Fail(chain() + " points to" + at(s) + " outside " + space.outside, origin);
    }
    if (s >= table.size()) {
      Fail(chain() + " points to" + at(s) + " beyond its table", origin);
    }
    if (owners[s] == owner) Fail(chain() + " loops at" + at(s), origin);
    if (owners[s] != kOwnerNone) {
      Fail(chain() + " crosses " + OwnerName(owners[s]) + " at" + at(s), origin);
    }
    owners[s] = owner;
    sectors.push_back(s);
    const std::uint32_t per_sector = sector_size_ / 4;
    origin = SectorOffset((*space.table_sectors)[s / per_sector]) + 4ull * (s % per_sector);
  }
  return sectors;
}

std::vector<std::uint8_t> TCfbReader::CopyChain(const TSpace& space,
                                                const std::vector<std::uint32_t>& sectors,
                                                std::uint64_t size, std::uint32_t owner,
                                                std::uint64_t size_origin) const {
  if (CeilDiv(size, space.sector_size) > sectors.size()) {
    Fail(OwnerName(owner) + " claims " + std::to_string(size) + " bytes, its chain holds " +
             std::to_string(std::uint64_t{sectors.size()} * space.sector_size),
         size_origin);
  }
  // Filled sector by sector without zeroing it first: a stream may be most
  // of the file.
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint64_t done = 0;
  for (std::uint32_t s : sectors) {
    if (done == size) break;
    std::uint64_t n = std::min<std::uint64_t>(space.sector_size, size - done);
    std::uint64_t from = space.first_offset + std::uint64_t{s} * space.sector_size;
    if (from + n > space.bytes.size()) {
      Fail(OwnerName(owner) + " runs past the end of " + space.outside + " in " + space.unit + " " +
               std::to_string(s),
           space.first_offset ? from : size_origin);
    }
    const std::uint8_t* piece = space.bytes.data() + from;
    out.insert(out.end(), piece, piece + n);
    done += n;
  }
  return out;
}

void TCfbReader::ReadDirectory() {
  dir_sectors_ = FollowChain(Regular(), first_dir_sector_, kOwnerDirectory, 0x30);
  if (dir_sectors_.empty()) Fail("the directory is empty", 0x30);
  directory_ = CopyChain(Regular(), dir_sectors_, std::uint64_t{dir_sectors_.size()} * sector_size_,
                         kOwnerDirectory, 0x30);
  entry_count_ = static_cast<std::uint32_t>(directory_.size() / kEntrySize);
  if (Entry(0)[kEntryType] != kTypeRoot) {
    Fail("the first directory entry is not the root", EntryOffset(0));
  }
}

void TCfbReader::ReadMiniStream() {
  std::uint64_t root_size = Get64(Entry(0) + kEntrySizeField);
  if (major_version_ == 3) root_size &= 0xFFFFFFFFu;
  if (root_size > 0) {
    mini_stream_ = ReadChain(Regular(), Get32(Entry(0) + kEntryStart), root_size, kOwnerMiniStream,
                             EntryOffset(0) + kEntryStart, EntryOffset(0) + kEntrySizeField);
  }
  mini_owners_.assign(CeilDiv(root_size, kMiniSectorSize), kOwnerNone);

  if (minifat_sector_count_ > sector_count_) {
    Fail("header counts more mini FAT sectors than the file holds", 0x40);
  }
  // Some writers mark an absent mini FAT as free instead of end-of-chain.
  bool absent = first_minifat_sector_ == kEndOfChain || first_minifat_sector_ == kFreeSect;
  if (!absent || minifat_sector_count_ != 0) {
    minifat_sectors_ = FollowChain(Regular(), first_minifat_sector_, kOwnerMiniFat, 0x3C);
    if (minifat_sectors_.size() < minifat_sector_count_) {
      Fail("header counts " + std::to_string(minifat_sector_count_) +
               " mini FAT sectors, the chain holds " + std::to_string(minifat_sectors_.size()),
           0x40);
    }
    std::vector<std::uint8_t> bytes =
        CopyChain(Regular(), minifat_sectors_,
                  std::uint64_t{minifat_sectors_.size()} * sector_size_, kOwnerMiniFat, 0x3C);
    minifat_.resize(bytes.size() / 4);
    for (std::size_t i = 0; i < minifat_.size(); ++i) minifat_[i] = Get32(bytes.data() + 4 * i);
  }
}

std::vector<std::uint8_t> TCfbReader::ReadStream(std::uint32_t entry) {
  const std::uint8_t* p = Entry(entry);
  std::uint64_t size = Get64(p + kEntrySizeField);
  if (major_version_ == 3) size &= 0xFFFFFFFFu;  // older writers leave the high half unset
  if (size == 0) return {};
  // Below the cutoff a stream lives in the mini stream.
  return ReadChain(size < kMiniStreamCutoff ? Mini() : Regular(), Get32(p + kEntryStart), size,
                   kOwnerEntryBase + entry, EntryOffset(entry) + kEntryStart,
                   EntryOffset(entry) + kEntrySizeField);
}

void TCfbReader::BuildTree(TCfbNode* root) {
  // Walk every storage's sibling tree with explicit stacks, so neither a
  // long sibling list nor a loop can exhaust the call stack.
  constexpr std::uint32_t kUnseen = 0xFFFFFFFF;
  std::vector<std::uint32_t> parent(entry_count_, kUnseen);
  std::vector<int> depth(entry_count_, 0);
  std::vector<std::uint32_t> storages{0};  // parents before their children
  parent[0] = 0;
  for (std::size_t at = 0; at < storages.size(); ++at) {
    std::uint32_t storage = storages[at];
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending{
        {Get32(Entry(storage) + kEntryChild), EntryOffset(storage) + kEntryChild}};
    while (!pending.empty()) {
      auto [e, origin] = pending.back();
      pending.pop_back();
      if (e == kNoStream) continue;
      if (e >= entry_count_) {
        Fail("directory entry " + std::to_string(e) + " is out of range (" +
                 std::to_string(entry_count_) + " entries)",
             origin);
      }
      if (parent[e] != kUnseen) {
        Fail("directory tree loops: entry " + std::to_string(e) + " is reached twice", origin);
      }
      const std::uint8_t* p = Entry(e);
      std::uint8_t type = p[kEntryType];
      if (type != kTypeStorage && type != kTypeStream) {
        Fail("directory entry " + std::to_string(e) + " has type " + std::to_string(type),
             EntryOffset(e) + kEntryType);
      }
      std::uint16_t name_length = Get16(p + kEntryNameLength);
      if (name_length < 4 || name_length > 64 || name_length % 2 != 0) {
        Fail("directory entry " + std::to_string(e) + " has a bad name length " +
                 std::to_string(name_length),
             EntryOffset(e) + kEntryNameLength);
      }
      parent[e] = storage;
      depth[e] = depth[storage] + 1;
      if (depth[e] > kCfbMaxDepth) {
        Fail("directory entry " + std::to_string(e) + " nests too deeply", EntryOffset(e));
      }
      if (type == kTypeStorage) storages.push_back(e);
      pending.emplace_back(Get32(p + kEntryLeft), EntryOffset(e) + kEntryLeft);
      pending.emplace_back(Get32(p + kEntryRight), EntryOffset(e) + kEntryRight);
    }
  }

  // Nodes in entry order; each storage's children in entry order.
  std::vector<TCfbNode> nodes(entry_count_);
  std::vector<std::vector<std::uint32_t>> members(entry_count_);
  for (std::uint32_t e = 1; e < entry_count_; ++e) {
    if (parent[e] == kUnseen) continue;
    members[parent[e]].push_back(e);
    nodes[e].name = EntryName(e);
    nodes[e].is_storage = Entry(e)[kEntryType] == kTypeStorage;
  }
  for (std::uint32_t storage : storages) {
    std::vector<std::uint32_t> sorted = members[storage];
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CfbCompareNames(nodes[a].name, nodes[b].name) < 0;
    });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (CfbCompareNames(nodes[sorted[i - 1]].name, nodes[sorted[i]].name) == 0) {
        Fail("entries " + std::to_string(sorted[i - 1]) + " and " + std::to_string(sorted[i]) +
                 " share the name " + NameForMessage(nodes[sorted[i]].name),
             EntryOffset(sorted[i]));
      }
    }
  }
  for (std::uint32_t e = 1; e < entry_count_; ++e) {
    if (parent[e] != kUnseen && !nodes[e].is_storage) nodes[e].data = ReadStream(e);
  }
  // Children were all filled before their storage is, so moving works
  // from the deepest storage up.
  for (std::size_t at = storages.size(); at-- > 1;) {
    std::uint32_t storage = storages[at];
    for (std::uint32_t e : members[storage]) nodes[storage].children.push_back(std::move(nodes[e]));
  }
  root->name = EntryName(0);
  root->is_storage = true;
  root->data.clear();
  root->children.clear();
  for (std::uint32_t e : members[0]) root->children.push_back(std::move(nodes[e]));
}

void TCfbReader::Read(TCfbNode* root) {
  ReadHeader();
  ReadFat();
  ReadDirectory();
  ReadMiniStream();
  BuildTree(root);
}

}  // namespace

bool CfbRead(std::span<const std::uint8_t> file, TCfbNode* root, TCfbError* error) {
  TCfbNode result;
  try {
    TCfbReader(file).Read(&result);
  } catch (TDamage& damage) {
    *root = TCfbNode{};
    *error = std::move(damage.error);
    return false;
  }
  *root = std::move(result);
  return true;
}

bool CfbHasSignature(std::span<const std::uint8_t> file) {
  return file.size() >= sizeof kSignature &&
         std::memcmp(file.data(), kSignature, sizeof kSignature) == 0;
}

int CfbCompareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = UpperChar(a[i]);
    char16_t y = UpperChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

const TCfbNode* CfbFindChild(const TCfbNode& storage, std::u16string_view name) {
  for (const TCfbNode& child : storage.children) {
    if (CfbCompareNames(child.name, name) == 0) return &child;
  }
  return nullptr;
}

}  // namespace velmora
