#pragma once
// Compound File Binary container ([MS-CFB]): writes version-3 files, reads
// versions 3 and 4. Everything in memory: the caller reads or writes the
// file's bytes. The reader checks every sector index, chain and size against
// the file and reports damage instead of trusting it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A complete version-3 compound file (512-byte sectors, 64-byte mini
// sectors, mini-stream cutoff 4096) holding `root`'s children. The root's
// class id is all zero. Directory entries follow the tree in breadth-first
// order with each storage's children in their given order, so CfbRead gives
// the same order back. The root's own name is not stored ("Root Entry").
// Throws std::invalid_argument when a name is empty, longer than 31
// characters or equal (ignoring case) to a sibling's, or when an entry lies
// deeper than kCfbMaxDepth, and std::length_error when a stream exceeds
// 2 GiB, the limit of the version-3 format.
std::vector<std::uint8_t> CfbWrite(const TCfbNode& root);

// Streams of a tree whose bytes are given as pieces, in order, instead of
// their nodes' `data` (which is then ignored).
using TCfbStreamPieces =
    std::vector<std::pair<const TCfbNode*, std::vector<std::span<const std::uint8_t>>>>;

// The same file as CfbWrite makes, as pieces to be written one after the
// other: the container's own sectors are held in the image, the streams'
// bytes are referred to where they lie (so `root`, its streams' bytes and
// those of `stream_pieces` must outlive the image). Throws as CfbWrite does.
struct TCfbImage {
  std::vector<std::uint8_t> head;  // header, directory, mini FAT, mini stream
  std::vector<std::uint8_t> tail;  // FAT and DIFAT sectors
  std::vector<std::span<const std::uint8_t>> pieces;  // the whole file in order
  std::uint64_t Size() const {
    std::uint64_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    return size;
  }
};
TCfbImage CfbLayout(const TCfbNode& root, const TCfbStreamPieces& stream_pieces = {});

struct TCfbError {
  std::string message;       // what is wrong, with the sector or entry involved
  std::uint64_t offset = 0;  // byte offset in the file where it was found
};

// Reads the whole tree of a compound file. Returns false with `error` set
// when the bytes are not a valid compound file (bad header, chains that loop,
// point outside the file or cross, directory trees that loop, sizes that
// lie). Never reads out of bounds, never loops forever; memory stays within
// a small multiple of the file's size. Children come in directory-entry
// order. Besides what the format requires, a file is refused when a storage
// holds two children whose names are equal ignoring case, when a name is
// empty, or when an entry lies deeper than kCfbMaxDepth. On failure `*root`
// is left empty.
bool CfbRead(std::span<const std::uint8_t> file, TCfbNode* root, TCfbError* error);

// True when `file` starts with the compound-file signature.
bool CfbHasSignature(std::span<const std::uint8_t> file);

// The directory's name order: shorter names first, names of equal length
// by their upper-case forms, code unit by code unit. Negative, zero or
// positive like strcmp; zero means the names are the same for lookups.
int CfbCompareNames(std::u16string_view a, std::u16string_view b);

// Case-insensitive lookup of a direct child; nullptr when absent.
const TCfbNode* CfbFindChild(const TCfbNode& storage, std::u16string_view name);

}  // namespace velmora
