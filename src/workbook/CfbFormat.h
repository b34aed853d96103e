#pragma once
// What the compound-file reader and writer share: the tree they exchange,
// the error the reader reports, the name order of the directory, and the
// container's fixed numbers: special sector numbers, header fields,
// directory-entry layout and sector arithmetic.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One storage or stream of a compound file. Names are UTF-16, at most 31
// characters, compared without regard to case.
struct TCfbNode {
  std::u16string name;
  bool is_storage = false;
  std::vector<std::uint8_t> data;  // streams only
  std::vector<TCfbNode> children;  // storages only, in the file's order
};

// Deepest level below the root (its children are level 1) at which CfbRead
// and CfbWrite accept an entry; a macro project uses three or four.
inline constexpr int kCfbMaxDepth = 64;

struct TCfbError {
  std::string message;       // what is wrong, with the sector or entry involved
  std::uint64_t offset = 0;  // byte offset in the file where it was found
};

// True when `file` starts with the compound-file signature.
bool CfbHasSignature(std::span<const std::uint8_t> file);

// The directory's name order: shorter names first, names of equal length
// by their upper-case forms, code unit by code unit. Negative, zero or
// positive like strcmp; zero means the names are the same for lookups.
int CfbCompareNames(std::u16string_view a, std::u16string_view b);

// Case-insensitive lookup of a direct child; nullptr when absent.
const TCfbNode* CfbFindChild(const TCfbNode& storage, std::u16string_view name);

namespace cfb {

// Special sector numbers of the FAT, DIFAT and directory.
inline constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

inline constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kHeaderDifatEntries = 109;
inline constexpr std::size_t kEntrySize = 128;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;
inline constexpr std::size_t kMiniSectorSize = 64;
inline constexpr std::size_t kMaxNameLength = 31;

// Header fields, as byte offsets.
inline constexpr std::size_t kHeaderMinorVersion = 0x18;
inline constexpr std::size_t kHeaderMajorVersion = 0x1A;
inline constexpr std::size_t kHeaderByteOrder = 0x1C;
inline constexpr std::size_t kHeaderSectorShift = 0x1E;
inline constexpr std::size_t kHeaderMiniSectorShift = 0x20;
inline constexpr std::size_t kHeaderFatSectors = 0x2C;
inline constexpr std::size_t kHeaderFirstDirSector = 0x30;
inline constexpr std::size_t kHeaderMiniStreamCutoff = 0x38;
inline constexpr std::size_t kHeaderFirstMiniFatSector = 0x3C;
inline constexpr std::size_t kHeaderMiniFatSectors = 0x40;
inline constexpr std::size_t kHeaderFirstDifatSector = 0x44;
inline constexpr std::size_t kHeaderDifatSectors = 0x48;
inline constexpr std::size_t kHeaderDifatOffset = 0x4C;

enum : std::uint8_t { kTypeUnused = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };
enum : std::uint8_t { kRed = 0, kBlack = 1 };

// Field offsets inside a directory entry.
inline constexpr std::size_t kEntryNameLength = 64;
inline constexpr std::size_t kEntryType = 66;
inline constexpr std::size_t kEntryColor = 67;
inline constexpr std::size_t kEntryLeft = 68;
inline constexpr std::size_t kEntryRight = 72;
inline constexpr std::size_t kEntryChild = 76;
inline constexpr std::size_t kEntryStart = 116;
inline constexpr std::size_t kEntrySizeField = 120;

inline constexpr std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

// Byte offset of sector `s`: the header takes the place of sector -1.
inline constexpr std::uint64_t SectorOffset(std::uint32_t s, std::uint32_t sector_size) {
  return (std::uint64_t{s} + 1) * sector_size;
}

// A name for messages: ASCII as it is, everything else as '?'.
std::string NameForMessage(std::u16string_view name);

}  // namespace cfb
}  // namespace velmora
