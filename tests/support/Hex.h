#pragma once
// Bytes as upper-case hex pairs separated by blanks ("00 0A FF"), for
// comparing encoded records and formulas in test expectations.

#include <cstdint>
#include <span>
#include <string>

namespace velmora::test {

inline std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace velmora::test
