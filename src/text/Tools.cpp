/*
 * XML escaping looks up each byte in a 256-entry table that is built once and then only read. A
 * vector scan finds the next byte that needs changing, plain runs are copied whole, and runs of
 * escaped bytes are written entry by entry. ReplaceAll passes the work to a case-sensitive
 * txSearch started at position 1. GetDelimitedField rewrites every separator as a line break and
 * then walks the lines to the wanted one. VersionText joins the build's three version numbers.
 */
#include "text/Tools.h"

#include <cstdint>
#include <cstring>

#include "text/CodePage.h"
#include "text/TxSearch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

namespace {

// What XmlEscape writes for one byte; length 0 means the byte stays.
struct TEscape {
  // Not NUL-terminated; only the first `length` bytes are written.
  char text[8];
  std::uint8_t length;
};

struct TEscapeTable {
  TEscape entries[256];

  // `entries()` zeroes every length, so bytes not set below stay unchanged.
  TEscapeTable() : entries() {
    const auto set = [this](std::uint8_t byte, const char* text) {
      entries[byte].length = static_cast<std::uint8_t>(std::strlen(text));
      std::memcpy(entries[byte].text, text, entries[byte].length);
    };
    // Every byte above 127 gets a numeric reference. The fixed entries that follow run after this
    // loop and override it, which is why 0xA0 ends up as a blank.
    for (int byte = 128; byte < 256; ++byte) {
      set(static_cast<std::uint8_t>(byte),
          ("&#" + std::to_string(HostCharToUnicode(static_cast<std::uint8_t>(byte))) + ";")
              .c_str());
    }
    set(0xA0, " ");  // no-break space becomes a plain blank
    set('&', "&amp;");
    set('"', "&quot;");
    set('<', "&#60;");
    set('>', "&#62;");
    set('\'', "&#39;");
    set('/', "&#47;");
    set('\\', "&#92;");
    set('|', "&#124;");
  }
};

const TEscapeTable& EscapeTable() {
  // A function-local static, so it is built once even with several threads calling.
  static const TEscapeTable table;
  return table;
}

// Offset of the first byte at or after `from` that XmlEscape changes.
std::size_t NextEscaped(const std::uint8_t* text, std::size_t size, std::size_t from,
                        const TEscape* entries) {
  std::size_t i = from;
#if defined(__SSE2__)
  // These eight bytes must match the table's entries below 128. The scalar tail reads the table,
  // but the vector loop checks only this list.
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i apostrophe = _mm_set1_epi8('\'');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i bar = _mm_set1_epi8('|');
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, apostrophe), _mm_cmpeq_epi8(v, slash))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, bar))));
    // Bytes above 127 carry their sign bit into the mask by themselves.
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hits, v)));
    // The lowest set bit is the first changed byte of the 16.
    if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
#endif
  while (i < size && entries[text[i]].length == 0) ++i;
  return i;
}

}  // namespace

std::string ReplaceAll(std::string_view source, std::string_view pattern,
                       std::string_view replacement) {
  // An empty pattern could not be prepared, so the text is returned as it is.
  if (source.empty() || pattern.empty()) return std::string(source);
  const txSearch engine(pattern, false);
  return engine.Replace(source, replacement, 1);
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  const TEscape* entries = EscapeTable().entries;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t done = 0;
  while (done < size) {
    std::size_t next = NextEscaped(bytes, size, done, entries);
    out.append(text.data() + done, next - done);
    // Escaped bytes often come in runs (accented words, "//"): take them here.
    while (next < size && entries[bytes[next]].length != 0) {
      const TEscape& escape = entries[bytes[next]];
      out.append(escape.text, escape.length);
      ++next;
    }
    done = next;
  }
}

std::string XmlEscape(std::string_view text) {
  std::string result;
  // Reserves one eighth extra plus 16 bytes, a guess for a few escapes per value.
  result.reserve(text.size() + text.size() / 8 + 16);
  AppendXmlEscaped(result, text);
  return result;
}

std::string GetDelimitedField(std::string_view text, int index, std::string_view separator) {
  if (index < 0) return std::string();
  const std::string lines = ReplaceAll(text, separator, kLineBreak);
  std::size_t line_start = 0;
  for (int line = 0; line_start < lines.size(); ++line) {
    const std::size_t line_end = lines.find_first_of("\r\n", line_start);
    if (line == index) {
      const std::size_t length =
          line_end == std::string::npos ? std::string::npos : line_end - line_start;
      return ReplaceAll(std::string_view(lines).substr(line_start, length), "\\", "\\\\");
    }
    if (line_end == std::string::npos) break;
    line_start = line_end + 1;
    // A "\r\n" pair is stepped over as one break, so it does not make an empty field.
    if (lines[line_end] == '\r' && line_start < lines.size() && lines[line_start] == '\n') {
      ++line_start;
    }
  }
  // Reached when `index` is past the last field.
  return std::string();
}

std::string VersionText() {
  return std::to_string(VELMORA_VERSION_MAJOR) + "." + std::to_string(VELMORA_VERSION_MINOR) + "." +
         std::to_string(VELMORA_VERSION_PATCH);
}

}  // namespace velmora
