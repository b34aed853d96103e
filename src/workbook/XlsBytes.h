#pragma once
// Little-endian fields of the workbook's file formats (the compound-file
// container and the BIFF record stream), read from and written to raw bytes.
// Callers check bounds: every function touches exactly the bytes its width
// names, starting at `p`.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora {

inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(Get16(p)) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}
inline std::uint64_t Get64(const std::uint8_t* p) {
  return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
inline double GetF64(const std::uint8_t* p) {
  const std::uint64_t bits = Get64(p);
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

// Only the low 16 bits of `v` are written.
// The number an RK value stands for: the upper 30 bits as a signed integer
// (bit 1 set) or as the high bits of a double, divided by 100 when bit 0 is
// set.
inline double XlsDecodeRk(std::uint32_t rk) {
  double value;
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, 8);
  }
  return (rk & 0x01) ? value / 100 : value;
}

inline void Put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void PutF64(std::uint8_t* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Put64(p, bits);
}
// `text` as UTF-16LE code units: 2 * text.size() bytes.
inline void PutUtf16(std::uint8_t* p, std::u16string_view text) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size() * 2);
  } else {
    for (char16_t c : text) {
      Put16(p, c);
      p += 2;
    }
  }
}

}  // namespace velmora
