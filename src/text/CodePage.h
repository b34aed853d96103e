#pragma once
// The host code page. Inside the server, request-path text ("host text") is
// held as Windows-1252 bytes in std::string. Conversions happen only at the
// edges: UTF-8 for databases, files names, the log file and standard output;
// UTF-16 for the workbook model.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// Case tables of Windows-1252, indexed by byte value. Constant data: safe to
// read from any thread.
extern const std::uint8_t UpperCaseTable[256];
extern const std::uint8_t LowerCaseTable[256];

// Bytes and host texts compared without regard to letter case.
inline bool SameByteIgnoringCase(char a, char b) {
  return LowerCaseTable[static_cast<std::uint8_t>(a)] ==
         LowerCaseTable[static_cast<std::uint8_t>(b)];
}
inline bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameByteIgnoringCase(a[i], b[i])) return false;
  }
  return true;
}

// Unicode code point of one Windows-1252 byte. The five undefined bytes
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to U+0081 ... U+009D, as Windows does.
char16_t HostCharToUnicode(std::uint8_t byte);

// Windows-1252 byte for a code point; '?' when it has none.
std::uint8_t UnicodeToHostChar(char32_t code_point);

std::string HostToUtf8(std::string_view host);
// A host-text path as the file system takes it: each "\" turned into "/" and
// the Windows-1252 bytes written as UTF-8.
std::string HostPathToFileSystem(std::string_view host_path);
// Malformed UTF-8 sequences and characters outside the code page become '?'.
std::string Utf8ToHost(std::string_view utf8);
// The same into `out`, whose room is reused.
void Utf8ToHost(std::string_view utf8, std::string* out);

std::u16string HostToUtf16(std::string_view host);
// The same into `out`, whose room is reused.
void HostToUtf16(std::string_view host, std::u16string* out);
// Characters outside the code page (surrogate pairs included) become '?'.
std::string Utf16ToHost(std::u16string_view utf16);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

bool IsValidUtf8(std::string_view bytes);

// Host text from a byte buffer that may start with a byte-order mark:
// EF BB BF (UTF-8), FF FE (UTF-16LE) or FE FF (UTF-16BE) select that encoding;
// without one, valid UTF-8 is read as UTF-8 when `utf8_without_bom` is set,
// anything else is taken as Windows-1252 bytes unchanged.
std::string DecodeTextToHost(std::string_view bytes, bool utf8_without_bom);

}  // namespace velmora
