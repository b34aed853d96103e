#pragma once
// Little-endian record bodies built by hand for the reader's unit tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora {

using TBytes = std::vector<std::uint8_t>;

inline void Put16(TBytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void Put32(TBytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

inline void PutF64(TBytes& b, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Put32(b, static_cast<std::uint32_t>(bits));
  Put32(b, static_cast<std::uint32_t>(bits >> 32));
}

// 8-bit characters with a BIFF8 option byte 0.
inline void PutChars(TBytes& b, const std::string& text) {
  b.push_back(0);
  b.insert(b.end(), text.begin(), text.end());
}

}  // namespace velmora
