#include "requests/UrlDecode.h"

#include <cstdint>

#include "text/CodePage.h"

namespace velmora {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         SameTextIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> UrlDecode(std::string_view text, const TUrlDecodeOptions& options,
                                     TUrlDecodeError* error) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && options.plus_as_blank) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (options.double_percent && i + 1 < text.size() && text[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if (text.size() - i < 3) {  // fewer than two characters follow the '%'
      if (error != nullptr) {
        error->position = i + 1;
        error->message =
            "Error decoding URL style (%XX) encoded string at position " + std::to_string(i + 1);
      }
      return std::nullopt;
    }
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      if (error != nullptr) {
        error->position = i + 1;
        error->message = "Invalid URL encoded character (" + std::string(text.substr(i + 1, 2)) +
                         ") at position " + std::to_string(i + 1);
      }
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string UrlDecodeOrKeep(std::string_view text, const TUrlDecodeOptions& options) {
  std::optional<std::string> decoded = UrlDecode(text, options);
  return decoded ? std::move(*decoded) : std::string(text);
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerCaseTable[static_cast<std::uint8_t>(a[i])] !=
        LowerCaseTable[static_cast<std::uint8_t>(b[i])]) {
      return false;
    }
  }
  return true;
}

void TParamList::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

const std::string* TParamList::Find(std::string_view name) const {
  for (const TField& field : fields_) {
    if (SameTextIgnoringCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

std::string TParamList::Value(std::string_view name) const {
  const std::string* value = Find(name);
  return value != nullptr ? *value : std::string();
}

void AppendFormFields(std::string_view text, TParamList& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    std::string line = UrlDecodeOrKeep(part);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      params.Add(std::move(line), std::string());
    } else {
      params.Add(line.substr(0, equals), line.substr(equals + 1));
    }
  }
}

TRequestTarget SplitRequestTarget(std::string_view target) {
  if (StartsWithIgnoringCase(target, "http://") || StartsWithIgnoringCase(target, "https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t path_start = target.find_first_of("/?", authority);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  TRequestTarget result;
  const std::size_t question = target.find('?');
  result.raw_path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) result.query = std::string(target.substr(question + 1));
  result.path = UrlDecodeOrKeep(result.raw_path, TUrlDecodeOptions{.plus_as_blank = false});
  return result;
}

}  // namespace velmora
