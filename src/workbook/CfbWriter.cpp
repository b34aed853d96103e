/*
 * Builds a version-3 compound file from a tree of TCfbNode storages and streams. CfbLayout numbers
 * directory entries breadth first and links each storage's children into a balanced red-black tree
 * ordered by CfbCompareNames. It then plans sectors in file order (directory, mini FAT, mini
 * stream, regular streams, FAT, DIFAT), fills the FAT and mini FAT, copies small streams into the
 * mini stream, and only refers to the bytes of large streams. The directory entries and the header
 * are written last. CfbWrite concatenates the resulting pieces into one vector.
 */
#include "workbook/CfbWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "workbook/XlsBytes.h"

namespace velmora {

using namespace cfb;

namespace {

// Version 3 geometry: 512-byte sectors, of 128 sector numbers each in the
// FAT and DIFAT, and streams of at most 2 GiB.
constexpr std::size_t kSectorSize = 512;
constexpr std::size_t kIdsPerSector = kSectorSize / 4;
constexpr std::uint64_t kMaxV3StreamSize = 0x80000000;

// One directory entry under construction; entry 0 is the root. left, right and child hold entry
// numbers. start is a mini sector for small streams and a regular sector otherwise. depth is the
// nesting level checked against kCfbMaxDepth.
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
  // With n siblings, black_levels is FloorLog2(n + 1). For n = 5 that is 2, so the nodes at depths
  // 0 and 1 are black and the two nodes at depth 2 are red. For n = 3 or n = 7 every node is
  // black.
  entry.color = depth < black_levels ? kBlack : kRed;
  entry.left = LinkSiblings(entries, sorted, lo, mid, depth + 1, black_levels);
  entry.right = LinkSiblings(entries, sorted, mid + 1, hi, depth + 1, black_levels);
  return sorted[mid];
}

// Index of the highest set bit: 6 gives 2 and 8 gives 3; 0 and 1 both give 0.
int FloorLog2(std::uint64_t n) {
  int r = 0;
  while (n >>= 1) ++r;
  return r;
}

// Lays out a run of `count` consecutive sectors starting at `first` as one
// chain in `fat`.
void ChainRun(std::vector<std::uint32_t>& fat, std::uint64_t first, std::uint64_t count) {
  // A count of 0 writes nothing. For first = 3 and count = 2, fat[3] = 4 and fat[4] = kEndOfChain.
  for (std::uint64_t i = 0; i < count; ++i) {
    fat[first + i] = i + 1 < count ? static_cast<std::uint32_t>(first + i + 1) : kEndOfChain;
  }
}

void WriteEntry(std::uint8_t* p, std::u16string_view name, std::uint8_t type,
                const TWriteEntry& entry) {
  // Only the name's characters are written; its terminating zero and every field not set here stay
  // zero from the buffer's zero fill. The length field counts bytes including the terminator, so
  // "Root Entry" gives 22.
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
  // Linear search by node address. The first match wins and replaces node.data entirely, even when
  // its pieces are empty.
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
  // Reserving the full size lets the pieces be appended without regrowing.
  out.reserve(image.Size());
  for (const auto& piece : image.pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TCfbImage CfbLayout(const TCfbNode& root, const TCfbStreamPieces& stream_pieces) {
  // Directory entries, breadth first: a storage's children get consecutive
  // numbers in their given order.
  std::vector<TWriteEntry> entries(1);
  // entries grows while this loop walks it, so entries[at] is indexed again each time rather than
  // held as a reference across push_back, which may reallocate.
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const TCfbNode& storage = entries[at].node ? *entries[at].node : root;
    // Stream entries are skipped; entry 0, whose node is null, always stands for the root storage.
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
      // Stream sizes are checked here, before any sector is planned.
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
    // Sorting puts names that CfbCompareNames treats as equal next to each other, so comparing
    // neighbours below finds every duplicate.
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CfbCompareNames(name_of(a), name_of(b)) < 0;
    });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (CfbCompareNames(name_of(sorted[i - 1]), name_of(sorted[i])) == 0) {
        throw std::invalid_argument("compound file: two entries named " +
                                    NameForMessage(name_of(sorted[i])) + " in one storage");
      }
    }
    // The storage's child field gets the root of the sibling tree, which is the middle of the
    // sorted list. It is indexed again because the push_backs above may have moved the entries.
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
    // Small streams are packed into the mini stream in entry order. For sizes 100 and 64 with
    // 64-byte mini sectors, the first starts at mini sector 0 and takes 2, and the second starts
    // at 2. Empty streams keep start kEndOfChain and take no sector.
    if (entry.size < kMiniStreamCutoff) {
      entry.start = static_cast<std::uint32_t>(mini_sectors);
      mini_sectors += CeilDiv(entry.size, kMiniSectorSize);
    } else {
      // Regular streams get their start sector only in the copy loop below, in the same entry
      // order.
      regular_stream_sectors += CeilDiv(entry.size, kSectorSize);
    }
  }
  const std::uint64_t dir_sectors = CeilDiv(entries.size() * kEntrySize, kSectorSize);
  const std::uint64_t minifat_sectors = CeilDiv(mini_sectors * 4, kSectorSize);
  const std::uint64_t mini_stream_bytes = mini_sectors * kMiniSectorSize;
  const std::uint64_t mini_stream_sectors = CeilDiv(mini_stream_bytes, kSectorSize);
  const std::uint64_t content =
      dir_sectors + minifat_sectors + mini_stream_sectors + regular_stream_sectors;
  // The FAT must also map its own sectors and the DIFAT's, so its size is raised until it covers
  // everything. Each DIFAT sector lists kIdsPerSector - 1 FAT sectors and is needed only beyond
  // the kHeaderDifatEntries that the header holds. With no DIFAT, content 254 fits in 2 FAT
  // sectors (256 >= 256), but content 255 needs 3 (256 < 257).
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

  // The directory starts at sector 0, followed by the mini FAT and the mini stream. Regular
  // streams follow from next_sector, and the FAT and DIFAT come last, starting at sector content.
  const std::uint64_t dir_first = 0;
  const std::uint64_t minifat_first = dir_first + dir_sectors;
  const std::uint64_t mini_stream_first = minifat_first + minifat_sectors;
  std::uint64_t next_sector = mini_stream_first + mini_stream_sectors;
  const std::uint64_t fat_first = content;
  const std::uint64_t difat_first = fat_first + fat_sectors;

  // fat has fat_sectors * kIdsPerSector slots, which the loop above makes at least total_sectors.
  // Slots past the last sector stay kFreeSect.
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
  // head and tail are sized once here and never resized, because the spans in image.pieces point
  // into them. Both start zeroed, and later writes rely on that.
  image.head.assign(kHeaderSize + regular_first * kSectorSize, 0);
  image.tail.assign((fat_sectors + difat_sectors) * kSectorSize, 0);
  // Maps a container sector number to its bytes in head or tail. Sectors of regular streams lie in
  // neither buffer and must not be passed.
  auto sector = [&](std::uint64_t s) {
    return s >= fat_first ? image.tail.data() + (s - fat_first) * kSectorSize
                          : image.head.data() + kHeaderSize + s * kSectorSize;
  };
  // The pieces follow file order: head, then each regular stream's pieces and padding, then tail.
  image.pieces.emplace_back(image.head);

  std::vector<std::uint32_t> minifat(minifat_sectors * kIdsPerSector, kFreeSect);
  // Null only when no stream is small, so the copy below never uses it in that case.
  std::uint8_t* mini_stream = mini_sectors ? sector(mini_stream_first) : nullptr;
  for (TWriteEntry& entry : entries) {
    if (!entry.node || entry.node->is_storage || entry.size == 0) continue;
    const std::vector<std::span<const std::uint8_t>> pieces =
        StreamPieces(*entry.node, stream_pieces);
    if (entry.size < kMiniStreamCutoff) {
      // A small stream's bytes go at start * kMiniSectorSize; the rest of its last mini sector
      // stays zero.
      std::uint8_t* at = mini_stream + entry.start * kMiniSectorSize;
      for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
      }
      ChainRun(minifat, entry.start, CeilDiv(entry.size, kMiniSectorSize));
    } else {
      std::uint64_t count = CeilDiv(entry.size, kSectorSize);
      // Large streams take consecutive sectors from next_sector and are referred to, not copied.
      // Padding fills out the last sector: a 5000-byte stream takes 10 sectors plus 120 bytes of
      // kZeroSector.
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
    // Writing past one sector is correct here, because the mini FAT sectors, like the FAT sectors
    // below, lie one after another in the same buffer.
    Put32(sector(minifat_first) + 4 * i, minifat[i]);
  }
  for (std::size_t i = 0; i < fat.size(); ++i) Put32(sector(fat_first) + 4 * i, fat[i]);

  TWriteEntry& root_entry = entries[0];
  root_entry.color = kBlack;
  // The root entry describes the mini stream: its first sector and its size in whole mini sectors.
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
  // Unused slots in the last directory sector get kNoStream links; all their other fields stay
  // zero.
  for (std::size_t i = entries.size(); i < dir_sectors * kSectorSize / kEntrySize; ++i) {
    std::uint8_t* p = sector(dir_first) + i * kEntrySize;
    Put32(p + kEntryLeft, kNoStream);
    Put32(p + kEntryRight, kNoStream);
    Put32(p + kEntryChild, kNoStream);
  }

  // Header.
  std::uint8_t* h = image.head.data();
  std::memcpy(h, kSignature, sizeof kSignature);
  Put16(h + kHeaderMinorVersion, 0x003E);
  Put16(h + kHeaderMajorVersion, 0x0003);
  Put16(h + kHeaderByteOrder, 0xFFFE);
  Put16(h + kHeaderSectorShift, 9);      // sector shift: 512 bytes
  Put16(h + kHeaderMiniSectorShift, 6);  // mini sector shift: 64 bytes
  Put32(h + kHeaderFatSectors, static_cast<std::uint32_t>(fat_sectors));
  Put32(h + kHeaderFirstDirSector, static_cast<std::uint32_t>(dir_first));
  Put32(h + kHeaderMiniStreamCutoff, kMiniStreamCutoff);
  Put32(h + kHeaderFirstMiniFatSector,
        minifat_sectors ? static_cast<std::uint32_t>(minifat_first) : kEndOfChain);
  Put32(h + kHeaderMiniFatSectors, static_cast<std::uint32_t>(minifat_sectors));
  Put32(h + kHeaderFirstDifatSector,
        difat_sectors ? static_cast<std::uint32_t>(difat_first) : kEndOfChain);
  Put32(h + kHeaderDifatSectors, static_cast<std::uint32_t>(difat_sectors));
  // The header lists the first kHeaderDifatEntries FAT sectors; its unused slots are kFreeSect.
  for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
    Put32(h + kHeaderDifatOffset + 4 * i,
          i < fat_sectors ? static_cast<std::uint32_t>(fat_first + i) : kFreeSect);
  }
  // DIFAT sectors: 127 FAT sector numbers each, then the next DIFAT sector.
  for (std::uint64_t d = 0; d < difat_sectors; ++d) {
    std::uint8_t* p = sector(difat_first + d);
    for (std::size_t i = 0; i + 1 < kIdsPerSector; ++i) {
      // DIFAT sector d continues where the header stopped: its slot i holds FAT sector
      // kHeaderDifatEntries + d * (kIdsPerSector - 1) + i.
      std::uint64_t fat_index = kHeaderDifatEntries + d * (kIdsPerSector - 1) + i;
      Put32(p + 4 * i, fat_index < fat_sectors ? static_cast<std::uint32_t>(fat_first + fat_index)
                                               : kFreeSect);
    }
    // The last slot chains to the next DIFAT sector, or ends the chain in the last DIFAT sector.
    Put32(p + 4 * (kIdsPerSector - 1),
          d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_first + d + 1) : kEndOfChain);
  }
  return image;
}

}  // namespace velmora
