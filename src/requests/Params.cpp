#include "requests/Params.h"

#include <utility>
#include <vector>

#include "requests/UrlDecode.h"
#include "text/Tools.h"

namespace velmora {

namespace {

constexpr TUrlDecodeOptions kFormDecoding{/*plus_as_blank=*/true, /*double_percent=*/true};

// Splits at '&'; each part keeps its text exactly.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = text.find('&', start);
    parts.push_back(text.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return parts;
}

bool IsPasswordName(std::string_view raw_name) {
  return SameTextIgnoringCase(UrlDecodeOrKeep(raw_name, kFormDecoding), "password");
}

// Masks the value of every "password=" field of an '&'-separated text; the
// other fields keep their exact text.
std::string MaskFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view part : SplitFields(text)) {
    if (!first) out.push_back('&');
    first = false;
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos && IsPasswordName(part.substr(0, equals)) &&
        equals + 1 < part.size()) {
      out.append(part.substr(0, equals + 1)).append(kPasswordMask);
    } else {
      out.append(part);
    }
  }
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

std::string PostLines(std::string_view body_text) {
  std::string split = ReplaceAll(body_text, "&", "\n");
  std::optional<std::string> decoded = UrlDecode(split, kFormDecoding);
  return decoded ? std::move(*decoded) : std::move(split);
}

std::string GetPostParam(std::string_view body_text, std::string_view name) {
  return NamedLineValue(PostLines(body_text), name);
}

std::string GetQueryParam(std::string_view raw_params, std::string_view name) {
  std::string value = NamedLineValue(ReplaceAll(raw_params, "&", "\n"), name);
  static constexpr std::string_view kEscapes[][2] = {
      {"%20", " "}, {"%2C", ","}, {"%25", "%"}, {"%22", "\""},
      {"%27", "'"}, {"%60", "`"}, {"%3C", "<"}, {"%3E", ">"},
  };
  for (const auto& escape : kEscapes) value = ReplaceAll(value, escape[0], escape[1]);
  return value;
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

std::optional<std::string> PostStreamText(std::string_view body_text) {
  // Decoding the whole text first decides whether the line is written at
  // all; masking works on the undecoded fields so that an encoded "&" in a
  // password cannot move the mask.
  if (!UrlDecode(body_text, kFormDecoding)) return std::nullopt;
  return UrlDecode(MaskFields(body_text), kFormDecoding);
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
