#include "requests/Params.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "requests/HttpServer.h"
#include "requests/UrlDecode.h"
#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {

namespace {

constexpr TUrlDecodeOptions kFormDecoding{/*plus_as_blank=*/true, /*double_percent=*/true};

// Calls `visit` with each part of `text` split at '&' (each part keeps its
// text exactly), in order.
template <class Visit>
void ForEachField(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = text.find('&', start);
    visit(text.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

// The bytes at which a form text's line may end ('&', CR, LF) or an escape
// may begin ('%'), as a table by byte value.
struct TStopBytes {
  bool at[256] = {};
  constexpr explicit TStopBytes(bool with_percent) {
    at[static_cast<unsigned char>('&')] = at[static_cast<unsigned char>('\r')] =
        at[static_cast<unsigned char>('\n')] = true;
    at[static_cast<unsigned char>('%')] = with_percent;
  }
};
constexpr TStopBytes kLineStops(false);
constexpr TStopBytes kLineOrEscapeStops(true);

bool IsPasswordName(std::string_view raw_name) {
  return SameTextIgnoringCase(UrlDecodeOrKeep(raw_name, kFormDecoding), "password");
}

// Masks the value of every "password=" field of an '&'-separated text; the
// other fields keep their exact text.
std::string MaskFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  ForEachField(text, [&](std::string_view part) {
    if (!first) out.push_back('&');
    first = false;
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos && IsPasswordName(part.substr(0, equals)) &&
        equals + 1 < part.size()) {
      out.append(part.substr(0, equals + 1)).append(kPasswordMask);
    } else {
      out.append(part);
    }
  });
  return out;
}

}  // namespace

std::string NamedLineValue(std::string_view lines, std::string_view name) {
  std::size_t start = 0;
  while (start <= lines.size()) {
    std::size_t end = lines.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && SameTextIgnoringCase(line.substr(0, equals), name)) {
      return std::string(line.substr(equals + 1));
    }
    if (end == lines.size()) break;
    start = end + 1;
    if (lines[end] == '\r' && start < lines.size() && lines[start] == '\n') ++start;
  }
  return std::string();
}

bool PostTextDecodes(std::string_view body_text) { return UrlDecodes(body_text, kFormDecoding); }

std::optional<std::string> FindPostLine(std::string_view text, bool decode, std::string_view name) {
  // One unit of the text: a decoded byte (or a plain one when not decoding).
  const auto unit_at = [&](std::size_t at) {
    const TUrlUnit unit = decode ? UrlUnitAt(text, at, kFormDecoding) : TUrlUnit{text[at], 1};
    return unit.length == 0 ? TUrlUnit{text[at], 1} : unit;
  };
  // The length of the line break at `at`, 0 when none: a raw "&" (split
  // before decoding, so "%26" is none), CR or LF, or an escaped CR or LF.
  const auto break_at = [&](std::size_t at) -> std::size_t {
    const char c = text[at];
    if (c == '&' || c == '\r' || c == '\n') return 1;
    if (c != '%' || !decode) return 0;
    const TUrlUnit unit = unit_at(at);
    return unit.byte == '\r' || unit.byte == '\n' ? unit.length : 0;
  };
  // Where the line that runs through `at` (a unit boundary) ends.
  const TStopBytes& stops = decode ? kLineOrEscapeStops : kLineStops;
  const auto line_end = [&](std::size_t at) {
    for (;;) {
      while (at < text.size() && !stops.at[static_cast<unsigned char>(text[at])]) ++at;
      if (at == text.size() || break_at(at) != 0) return at;
      at += unit_at(at).length;  // an escape of another byte
    }
  };

  std::size_t at = 0;
  while (at < text.size()) {
    // The line's name: its units before the first "=".
    std::size_t matched = 0;
    while (at < text.size() && break_at(at) == 0) {
      const TUrlUnit unit = unit_at(at);
      if (unit.byte == '=') {
        at += unit.length;
        if (matched != name.size()) break;
        const std::string_view value = text.substr(at, line_end(at) - at);
        return decode ? UrlDecodeOrKeep(value, kFormDecoding) : std::string(value);
      }
      if (matched == name.size() || !SameByteIgnoringCase(unit.byte, name[matched])) break;
      at += unit.length;
      ++matched;
    }
    at = line_end(at);
    if (at < text.size()) at += break_at(at);
  }
  return std::nullopt;
}

std::string GetPostParam(std::string_view body_text, std::string_view name) {
  return FindPostLine(body_text, PostTextDecodes(body_text), name).value_or(std::string());
}

namespace {

std::string UndoQueryEscapes(std::string value) {
  static constexpr std::string_view kEscapes[][2] = {
      {"%20", " "}, {"%2C", ","}, {"%25", "%"}, {"%22", "\""},
      {"%27", "'"}, {"%60", "`"}, {"%3C", "<"}, {"%3E", ">"},
  };
  for (const auto& escape : kEscapes) {
    if (value.find(escape[0]) != std::string::npos) value = ReplaceAll(value, escape[0], escape[1]);
  }
  return value;
}

}  // namespace

std::string GetQueryParam(std::string_view raw_params, std::string_view name) {
  return UndoQueryEscapes(FindPostLine(raw_params, false, name).value_or(std::string()));
}

std::string GetQueryParam(const TRawParams& raw_params, std::string_view name) {
  // The joined text would be form body + "&" + query: the "&" ends the body's
  // last line, so its lines are the body's followed by the query's.
  std::optional<std::string> value;
  if (raw_params.HasFormBody()) value = FindPostLine(raw_params.FormBody(), false, name);
  if (!value) value = FindPostLine(raw_params.Query(), false, name);
  return UndoQueryEscapes(value.value_or(std::string()));
}

std::string GetHeaderParam(std::string_view header_value, std::string_view name) {
  return NamedLineValue(ReplaceAll(header_value, "; ", "\n"), name);
}

std::string PrepareSqlParam(std::string_view text) {
  const std::size_t semicolon = text.find(';');
  std::string statement(text.substr(0, semicolon));
  statement = ReplaceAll(statement, "%25", "%");
  statement = ReplaceAll(statement, "%26", "&");
  return ReplaceAll(statement, "%3B", ";");
}

bool AppendPostStreamText(std::string& out, std::string_view body_text) {
  // Whether the whole text decodes decides whether the line is written at
  // all; masking works on the undecoded fields so that an encoded "&" in a
  // password cannot move the mask. Every field of a text that decodes
  // decodes on its own, since fields are split at a raw "&".
  if (!PostTextDecodes(body_text)) return false;
  out.reserve(out.size() + body_text.size());
  bool first = true;
  ForEachField(body_text, [&](std::string_view part) {
    if (!first) out.push_back('&');
    first = false;
    const std::size_t equals = part.find('=');
    std::string_view shown = part;
    if (equals != std::string_view::npos && IsPasswordName(part.substr(0, equals)) &&
        equals + 1 < part.size()) {
      shown = part.substr(0, equals + 1);
    }
    for (std::size_t at = 0; at < shown.size();) {
      const TUrlUnit unit = UrlUnitAt(shown, at, kFormDecoding);
      out.push_back(unit.byte);
      at += std::max<std::size_t>(unit.length, 1);
    }
    if (shown.size() != part.size()) out.append(kPasswordMask);
  });
  return true;
}

std::optional<std::string> PostStreamText(std::string_view body_text) {
  std::string text;
  if (!AppendPostStreamText(text, body_text)) return std::nullopt;
  return text;
}

std::string MaskRequestLine(std::string_view request_line) {
  const std::size_t question = request_line.find('?');
  if (question == std::string_view::npos) return std::string(request_line);
  // The query ends at the blank before the protocol (a target holds none).
  std::size_t end = request_line.find(' ', question);
  if (end == std::string_view::npos) end = request_line.size();
  return std::string(request_line.substr(0, question + 1)) +
         MaskFields(request_line.substr(question + 1, end - question - 1)) +
         std::string(request_line.substr(end));
}

}  // namespace velmora
