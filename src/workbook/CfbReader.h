#pragma once
// Compound-file reader: versions 3 and 4, from bytes in memory. It checks
// every sector index, chain and size against the file and reports damage
// instead of trusting it.

#include <cstdint>
#include <span>

#include "workbook/CfbFormat.h"

namespace velmora {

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

}  // namespace velmora
