/*
 * Decodes %XX escapes and splits form texts and request targets, reading each text unit by unit
 * under the same escape rules. UrlDecode builds the decoded copy and reports where an escape
 * breaks. UrlUnitAt reads a single unit, so UrlDecodes and FieldValueIfNamed can check or match
 * text without allocating. AppendFormFields decodes every field into a TParamList, while
 * FindFormField decodes only the value of the field it finds, yet picks the same field, because
 * both read a part with a broken escape undecoded. SplitRequestTarget strips an absolute target
 * down to its path and decodes that path with '+' kept.
 */
#include "requests/UrlDecode.h"

#include <cstdint>

#include "text/CodePage.h"

namespace velmora {

namespace {

// Returns the value 0-15 of one hex digit in either letter case, or -1, which every caller treats
// as a broken escape.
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
    // '+' is tested before '%', so with plus_as_blank "a+b" gives "a b"; with it off, the '+' is
    // copied by the next branch.
    if (c == '+' && options.plus_as_blank) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // This comes before the length test, so a "%%" at the very end still decodes to one '%' when
    // double_percent is set.
    if (options.double_percent && i + 1 < text.size() && text[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // Here i < size, so size - i is at least 1; e.g. "ab%4" has size 4 and i = 2, which leaves 2 <
    // 3 and fails at 1-based position 3.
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
    // E.g. "%4a": high 4, low 10, byte 0x4A; i += 2 plus the loop's ++i moves past all three
    // bytes.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string UrlDecodeOrKeep(std::string_view text, const TUrlDecodeOptions& options) {
  std::optional<std::string> decoded = UrlDecode(text, options);
  return decoded ? std::move(*decoded) : std::string(text);
}

TUrlUnit UrlUnitAt(std::string_view text, std::size_t at, const TUrlDecodeOptions& options) {
  // Repeats UrlDecode's checks in the same order, so both readings agree unit for unit; a default
  // TUrlUnit has length 0 and marks the broken escape.
  const char c = text[at];
  if (c == '+' && options.plus_as_blank) return {' ', 1};
  if (c != '%') return {c, 1};
  if (options.double_percent && at + 1 < text.size() && text[at + 1] == '%') return {'%', 2};
  if (text.size() - at < 3) return {};
  const int high = HexValue(text[at + 1]);
  const int low = HexValue(text[at + 2]);
  if (high < 0 || low < 0) return {};
  return {static_cast<char>(high * 16 + low), 3};
}

bool UrlDecodes(std::string_view text, const TUrlDecodeOptions& options) {
  // Only a '%' can be broken; the bytes between escapes are skipped at once.
  for (std::size_t at = text.find('%'); at != std::string_view::npos;) {
    const TUrlUnit unit = UrlUnitAt(text, at, options);
    if (unit.length == 0) return false;
    // Searching from at + unit.length steps past the whole unit, so with double_percent the second
    // '%' of "%%" is never read as a new escape.
    at = text.find('%', at + unit.length);
  }
  return true;
}

void TParamList::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Linear scan in insertion order, so among duplicate names the earliest added field wins.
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
    // Parts left empty by "&&", or by a leading or trailing '&', add no field.
    if (part.empty()) continue;
    // The whole part is decoded before the split, so an encoded "%3D" also ends the name:
    // "a%3Db=c" decodes to "a=b=c", giving name "a" and value "b=c".
    std::string line = UrlDecodeOrKeep(part);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      params.Add(std::move(line), std::string());
    } else {
      params.Add(line.substr(0, equals), line.substr(equals + 1));
    }
  }
}

namespace {

// The value of `part` (a non-empty field of a form text) when its name, read
// as AppendFormFields reads it, is `name`; else nullopt.
std::optional<std::string> FieldValueIfNamed(std::string_view part, std::string_view name) {
  // Default options, '+' as a blank and "%%" broken, the same reading AppendFormFields uses
  // through UrlDecodeOrKeep(part).
  constexpr TUrlDecodeOptions kOptions{};
  // A part with a broken escape anywhere is read undecoded: its name is then
  // the text before the first '='.
  const std::size_t raw_equals = part.find('=');
  // When there is no '=', substr with npos takes the whole part as the raw name.
  const bool raw_named = SameTextIgnoringCase(part.substr(0, raw_equals), name);

  // Decoded, the name ends at the first '=' that decoding gives ("%3D" too).
  std::size_t at = 0;
  std::size_t matched = 0;  // bytes of `name` matched so far
  bool same = true;
  std::size_t value_start = std::string_view::npos;
  bool broken = false;
  // Walks units, comparing decoded bytes to `name` as it goes, and stops at the first decoded '=';
  // it returns early only once the raw reading cannot match either.
  while (at < part.size()) {
    const TUrlUnit unit = UrlUnitAt(part, at, kOptions);
    if (unit.length == 0) {
      broken = true;
      break;
    }
    at += unit.length;
    if (unit.byte == '=') {
      value_start = at;
      break;
    }
    // A byte past the end of `name` also clears `same`, so a part named "abc" does not match "ab".
    if (same && matched < name.size() && SameByteIgnoringCase(unit.byte, name[matched])) {
      ++matched;
    } else {
      same = false;
      if (!raw_named) return std::nullopt;  // neither reading can give the name
    }
  }
  // An unbroken name still leaves the value to check: AppendFormFields decodes the whole part or
  // none of it, so a broken escape in the value makes the raw reading the one that counts.
  if (!broken) {
    const bool decoded_named = same && matched == name.size();
    if (!decoded_named && !raw_named) return std::nullopt;
    const std::string_view value =
        value_start == std::string_view::npos ? std::string_view() : part.substr(value_start);
    // E.g. "x=%zz" looked up as "x": the name decodes, the value does not, so the field is read
    // raw and its value is "%zz".
    if (UrlDecodes(value, kOptions)) {
      // The whole part decodes here, so only the decoded name counts, even when the raw text
      // before the first '=' happens to match.
      if (!decoded_named) return std::nullopt;
      return UrlDecode(value, kOptions);
    }
  }
  // Reached on a broken escape in name or value: the part is read undecoded, its name being the
  // text before the first raw '='.
  if (!raw_named) return std::nullopt;
  return raw_equals == std::string_view::npos ? std::string()
                                              : std::string(part.substr(raw_equals + 1));
}

}  // namespace

std::optional<std::string> FindFormField(std::string_view text, std::string_view name) {
  // Splits at '&' exactly as AppendFormFields does and returns the first match, so the earliest
  // field with the name wins.
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    if (std::optional<std::string> value = FieldValueIfNamed(part, name)) return value;
  }
  return std::nullopt;
}

TRequestTarget SplitRequestTarget(std::string_view target) {
  if (StartsWithIgnoringCase(target, "http://") || StartsWithIgnoringCase(target, "https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t path_start = target.find_first_of("/?", authority);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  TRequestTarget result;
  const std::size_t question = target.find('?');
  // With no '?', substr(0, npos) takes the whole target, and query stays empty.
  result.raw_path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) result.query = std::string(target.substr(question + 1));
  // Decoded after the split, so an encoded "%3F" becomes '?' in path without starting the query.
  result.path = UrlDecodeOrKeep(result.raw_path, TUrlDecodeOptions{.plus_as_blank = false});
  return result;
}

}  // namespace velmora
