#pragma once
// Compound File Binary container ([MS-CFB]): writes version-3 files, reads
// versions 3 and 4. Everything in memory: the caller reads or writes the
// file's bytes. The reader checks every sector index, chain and size against
// the file and reports damage instead of trusting it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora {

// One storage or stream of a compound file. Names are UTF-16, at most 31
// characters, compared without regard to case.
struct TCfbNode {
  std::u16string name;
  bool is_storage = false;
  std::vector<std::uint8_t> data;      // streams only
  std::vector<TCfbNode> children;      // storages only, in the file's order
};

// A complete version-3 compound file (512-byte sectors, 64-byte mini
// sectors, mini-stream cutoff 4096) holding `root`'s children. The root's
// class id is all zero.
std::vector<std::uint8_t> CfbWrite(const TCfbNode& root);

struct TCfbError {
  std::string message;       // what is wrong, with the sector or entry involved
  std::uint64_t offset = 0;  // byte offset in the file where it was found
};

// Reads the whole tree of a compound file. Returns false with `error` set
// when the bytes are not a valid compound file (bad header, chains that loop,
// point outside the file or cross, directory trees that loop, sizes that
// lie). Never reads out of bounds, never loops forever.
bool CfbRead(std::span<const std::uint8_t> file, TCfbNode* root, TCfbError* error);

// Case-insensitive lookup of a direct child; nullptr when absent.
const TCfbNode* CfbFindChild(const TCfbNode& storage, std::u16string_view name);

}  // namespace velmora
