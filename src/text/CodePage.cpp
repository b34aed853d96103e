/*
 * Converts between host text (one byte per character in the host code page), UTF-8 and UTF-16, and
 * supplies the letter-case tables. Every conversion passes through a Unicode code point:
 * DecodeUtf8 and DecodeUtf16 read one code point and its length, HostCharToUnicode and
 * UnicodeToHostChar map single bytes, and AppendUtf8 and AppendUtf16 write one out. Only bytes
 * 0x80-0x9F need kHighControls; every other byte stands for the code point of the same value.
 * Malformed input becomes U+FFFD first, characters host text cannot hold become '?', and
 * AsciiPrefix lets a leading all-ASCII run be copied in bulk.
 */
#include "text/CodePage.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

namespace {

// Unicode code points of the bytes 0x80-0x9F; the five bytes the code page
// leaves undefined map to the C1 control of the same number.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// The result of every malformed UTF-8 sequence and lone surrogate; it has no host byte, so on the
// way to host text it becomes '?'.
constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at bytes[pos]. Returns the code point and sets
// `length` to the bytes consumed; a malformed sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte), as Unicode advises.
char32_t DecodeUtf8(std::string_view bytes, std::size_t pos, std::size_t& length) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte_at(pos);
  // Set to 1 first so that every early U+FFFD return consumes at least the lead byte and callers
  // always advance.
  length = 1;
  if (lead < 0x80) return lead;
  int trail_count;
  char32_t code;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; lone trail
  // bytes 0x80-0xBF and leads 0xF5 and above fall to the else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    code = lead & 0x0F;
    // These bounds apply to the first trail byte only: after E0 it must be A0-BF, since E0 80-9F
    // would encode a code point below U+0800.
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacementChar;
  }
  for (int i = 1; i <= trail_count; ++i) {
    // A sequence cut off by the end of the text gives U+FFFD with a length covering the trail
    // bytes read so far, e.g. E2 82 at the end gives length 2.
    if (pos + i >= bytes.size()) return kReplacementChar;
    const std::uint8_t trail = byte_at(pos + i);
    if (trail < low || trail > high) return kReplacementChar;
    // Later trail bytes take the full 80-BF range again.
    low = 0x80;
    high = 0xBF;
    // E.g. E2 82 AC: code starts at 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    code = (code << 6) | (trail & 0x3F);
    length = i + 1;
  }
  return code;
}

void AppendUtf8(std::string& out, char32_t code) {
  // Needs code <= 0x10FFFF, which both decoders here guarantee; e.g. 0x20AC takes the three-byte
  // branch and writes E2 82 AC.
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    // E.g. U+1F600: minus 0x10000 gives 0xF600, high unit 0xD800 | 0x3D = 0xD83D, low unit 0xDC00
    // | 0x200 = 0xDE00.
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
  }
}

// Decodes one UTF-16 character at text[pos]; a lone surrogate yields U+FFFD.
char32_t DecodeUtf16(std::u16string_view text, std::size_t pos, std::size_t& length) {
  const char16_t unit = text[pos];
  length = 1;
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  // A high surrogate at the end or before a non-low unit, and a low surrogate met first, are lone:
  // U+FFFD with length 1, so the next unit is read on its own.
  if (unit <= 0xDBFF && pos + 1 < text.size()) {
    const char16_t next = text[pos + 1];
    if (next >= 0xDC00 && next <= 0xDFFF) {
      length = 2;
      return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00);
    }
  }
  return kReplacementChar;
}

std::u16string Utf16FromBytes(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2 + 1);
  std::size_t i = 0;
  // Pairs bytes in the requested order; with big_endian false, bytes 41 00 give unit 0x0041.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  // A dangling odd byte cannot be a character: it becomes a lone surrogate,
  // which the conversion to host text writes as '?'.
  if (i < bytes.size()) units.push_back(0xDC00);
  return units;
}

}  // namespace

// a-z, the accented letters E0-FE (but not F7) and the four letters of
// 80-9F pair with their capitals; every other byte maps to itself.
const std::uint8_t UpperCaseTable[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // 10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 30
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // 50
    0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 60
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,  // 70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,  // 80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x8A, 0x9B, 0x8C, 0x9D, 0x8E, 0x9F,  // 90
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // A0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // B0
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
    0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,  // C0
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,  // D0
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
    0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,  // E0
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xF7,
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0x9F,  // F0
};

// Indexed by the byte as an unsigned value; a char above 0x7F must be cast first, or a signed char
// would index before the table.
const std::uint8_t LowerCaseTable[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // 10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 30
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 40
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // 50
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,  // 70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x9A, 0x8B, 0x9C, 0x8D, 0x9E, 0x8F,  // 80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xFF,  // 90
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // A0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // B0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // C0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xD7,
    0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xDF,  // D0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // E0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
    0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,  // F0
};

// Only 0x80-0x9F differ from their code point; ASCII and 0xA0-0xFF map to the Unicode value of the
// same number.
char16_t HostCharToUnicode(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

std::uint8_t UnicodeToHostChar(char32_t code_point) {
  if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
    return static_cast<std::uint8_t>(code_point);
  }
  // Linear search of the 32 entries; any code point found nowhere, U+FFFD and every one above
  // U+00FF outside the table included, becomes '?'.
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == code_point) return static_cast<std::uint8_t>(0x80 + i);
  }
  return '?';
}

std::string HostToUtf8(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (const char c : host) {
    const auto byte = static_cast<std::uint8_t>(c);
    // ASCII is copied as is, but other bytes may take two or three UTF-8 bytes, so
    // reserve(host.size()) is only a lower bound.
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      AppendUtf8(out, HostCharToUnicode(byte));
    }
  }
  return out;
}

// Length of the leading run of ASCII bytes, eight at a time.
static std::size_t AsciiPrefix(std::string_view text) {
  std::size_t pos = 0;
  // memcpy avoids an unaligned read; a byte with its top bit set stops the word loop, and the byte
  // loop then finds where: byte 0xE9 at index 10 gives 8 from the words and 10 in all.
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<std::uint8_t>(text[pos]) < 0x80) ++pos;
  return pos;
}

void Utf8ToHost(std::string_view utf8, std::string* out) {
  // A leading run of ASCII, the whole text in the common case for database
  // text, is copied at once.
  std::size_t pos = AsciiPrefix(utf8);
  // assign replaces whatever `out` held, so a reused string keeps its capacity but loses its old
  // text.
  out->assign(utf8.substr(0, pos));
  while (pos < utf8.size()) {
    if (static_cast<std::uint8_t>(utf8[pos]) < 0x80) {
      out->push_back(utf8[pos++]);
      continue;
    }
    std::size_t length;
    // Each malformed sequence becomes one '?', since U+FFFD has no host byte; a valid character
    // outside the code page also gives '?'.
    const char32_t code = DecodeUtf8(utf8, pos, length);
    out->push_back(static_cast<char>(UnicodeToHostChar(code)));
    pos += length;
  }
}

std::string Utf8ToHost(std::string_view utf8) {
  std::string out;
  Utf8ToHost(utf8, &out);
  return out;
}

void HostToUtf16(std::string_view host, std::u16string* out) {
  // Host text has one char16_t per byte, so the output size equals the input size and is set once;
  // byte i writes to[i].
  out->resize(host.size());
  char16_t* to = out->data();
  // The ASCII prefix is widened sixteen bytes at a time.
  const std::size_t ascii = AsciiPrefix(host);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(host.data());
  std::size_t i = 0;
#if defined(__SSE2__)
  // Interleaving with zero bytes widens each ASCII byte to a 16-bit unit on the little-endian SSE2
  // target; only whole 16-byte blocks inside the ASCII prefix go here, and the scalar loop
  // finishes the rest.
  for (; i + 16 <= ascii; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(chunk, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 8), _mm_unpackhi_epi8(chunk, zero));
  }
#endif
  for (; i < ascii; ++i) to[i] = bytes[i];
  // Past the prefix every byte, ASCII ones included, goes through HostCharToUnicode.
  for (std::size_t i = ascii; i < host.size(); ++i) to[i] = HostCharToUnicode(bytes[i]);
}

std::u16string HostToUtf16(std::string_view host) {
  std::u16string out;
  HostToUtf16(host, &out);
  return out;
}

std::string Utf16ToHost(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  std::size_t pos = 0;
  while (pos < utf16.size()) {
    std::size_t length;
    const char32_t code = DecodeUtf16(utf16, pos, length);
    out.push_back(static_cast<char>(UnicodeToHostChar(code)));
    pos += length;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t length;
    AppendUtf16(out, DecodeUtf8(utf8, pos, length));
    pos += length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  std::size_t pos = 0;
  while (pos < utf16.size()) {
    std::size_t length;
    AppendUtf8(out, DecodeUtf16(utf16, pos, length));
    pos += length;
  }
  return out;
}

// Agrees with DecodeUtf8, so overlong forms, surrogates, code points above U+10FFFF and cut
// sequences all fail.
bool IsValidUtf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t length;
    const char32_t code = DecodeUtf8(bytes, pos, length);
    // U+FFFD itself is valid when written out in full (3 bytes).
    if (code == kReplacementChar && length != 3) return false;
    pos += length;
  }
  return true;
}

// A BOM is tested first and stripped; without one, bytes are taken as UTF-8 only when
// utf8_without_bom is set and they validate, else they are returned unchanged as host text.
std::string DecodeTextToHost(std::string_view bytes, bool utf8_without_bom) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return Utf8ToHost(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return Utf16ToHost(Utf16FromBytes(bytes.substr(2), false));
  if (bytes.starts_with("\xFE\xFF")) return Utf16ToHost(Utf16FromBytes(bytes.substr(2), true));
  if (utf8_without_bom && IsValidUtf8(bytes)) return Utf8ToHost(bytes);
  return std::string(bytes);
}

std::string HostPathToFileSystem(std::string_view host_path) {
  std::string path(host_path);
  // Backslashes become '/' before the host bytes are converted to UTF-8, so a\b gives a/b.
  std::replace(path.begin(), path.end(), '\\', '/');
  return HostToUtf8(path);
}

}  // namespace velmora
