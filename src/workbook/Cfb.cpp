/*
 * Holds what the compound-file reader and writer share beyond constants: the signature test, the
 * directory's name order with a lookup built on it, and a printable form of names for messages.
 * Names compare by length first, then unit by unit after a simple upper-case mapping, so lookups
 * and the directory order ignore case in the scripts that mapping covers.
 */
#include <cstring>

#include "workbook/CfbFormat.h"

namespace velmora {
namespace {

// Simple upper-case mapping of the scripts names are written in: Latin,
// Greek, Cyrillic and the full-width Latin letters.
char16_t UpperChar(char16_t c) {
  // ASCII letters move down by 0x20, so 'a' (0x61) becomes 'A' (0x41); other ASCII units stay.
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  // Here upper and lower case alternate with the upper form on the even unit, so clearing bit 0
  // maps 0x101 to 0x100.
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

}  // namespace

namespace cfb {

// A name for messages: ASCII as it is, everything else as '?'.
std::string NameForMessage(std::u16string_view name) {
  std::string out = "\"";
  for (char16_t c : name) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out + "\"";
}

}  // namespace cfb

bool CfbHasSignature(std::span<const std::uint8_t> file) {
  return file.size() >= sizeof cfb::kSignature &&
         std::memcmp(file.data(), cfb::kSignature, sizeof cfb::kSignature) == 0;
}

int CfbCompareNames(std::u16string_view a, std::u16string_view b) {
  // Length decides first: "Z" sorts before "AA", and names of different lengths never match.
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
