#pragma once
// Compound-file writer: version-3 files built in memory from a tree of
// storages and streams, either as one byte vector or as pieces to be written
// one after the other without copying the streams.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "workbook/CfbFormat.h"

namespace velmora {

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
  std::vector<std::uint8_t> head;                     // header, directory, mini FAT, mini stream
  std::vector<std::uint8_t> tail;                     // FAT and DIFAT sectors
  std::vector<std::span<const std::uint8_t>> pieces;  // the whole file in order
  std::uint64_t Size() const {
    std::uint64_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    return size;
  }
};
TCfbImage CfbLayout(const TCfbNode& root, const TCfbStreamPieces& stream_pieces = {});

}  // namespace velmora
