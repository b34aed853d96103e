#pragma once
// URL and form decoding: %XX escapes, form fields ("a=1&b=2"), request
// targets. Every text here is host text (Windows-1252 bytes); a decoded %XX
// is the byte XX, which already is host text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/CodePage.h"  // SameTextIgnoringCase

namespace velmora {

struct TUrlDecodeOptions {
  bool plus_as_blank = true;    // '+' gives a blank (form fields), else stays '+'
  bool double_percent = false;  // "%%" gives one '%' (else it is a broken escape)
};

// Where and why decoding failed.
struct TUrlDecodeError {
  std::size_t position = 0;  // 1-based byte position of the offending '%'
  std::string message;       // e.g. "Invalid URL encoded character (zz) at position 4"
};

// Decodes %XX escapes (hex digits in either letter case). A '%' followed by
// fewer than two characters, or by two that are not hexadecimal, is a broken
// escape: the result is empty and `error` (when given) says where.
std::optional<std::string> UrlDecode(std::string_view text, const TUrlDecodeOptions& options = {},
                                     TUrlDecodeError* error = nullptr);

// Decodes `text` as UrlDecode does; a text with a broken escape is returned
// unchanged (undecoded), so outside input can never fail here.
std::string UrlDecodeOrKeep(std::string_view text, const TUrlDecodeOptions& options = {});

// True when UrlDecode would succeed on `text`; nothing is allocated.
bool UrlDecodes(std::string_view text, const TUrlDecodeOptions& options = {});

// One unit of an escaped text as UrlDecode reads it: the byte it stands for
// and how many bytes of the text it takes (1 for a plain byte or '+', 2 for
// "%%", 3 for %XX). `length` is 0 for a broken escape. `at` must lie inside
// `text`; a text is read unit by unit from its start, so that the second '%'
// of "%%" is never taken for the start of a unit.
struct TUrlUnit {
  char byte = 0;
  std::size_t length = 0;
};
TUrlUnit UrlUnitAt(std::string_view text, std::size_t at, const TUrlDecodeOptions& options);

// Decoded name=value fields in the order received. Lookups ignore letter case
// and the first field with a name counts.
class TParamList {
 public:
  using TField = std::pair<std::string, std::string>;  // name, value

  void Add(std::string name, std::string value);
  // Value of the first field named `name`; "" when there is none.
  std::string Value(std::string_view name) const;
  // The first field's value, or nullptr; valid until the list changes.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  const std::vector<TField>& Fields() const { return fields_; }
  std::size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<TField> fields_;
};

// Appends the fields of a form-encoded text to `params`: the text is split at
// "&", each part has '+' turned into a blank and its escapes decoded (a part
// with a broken escape is kept undecoded), and the part's text before its
// first "=" is the name, the rest the value (a part without "=" is a name
// with an empty value). Empty parts are skipped.
void AppendFormFields(std::string_view text, TParamList& params);

// The value of the first field named `name` (letter case ignored) among the
// fields AppendFormFields gives for `text`, or nullopt when none has the name.
// Only that field's value is decoded; the others are read in place.
std::optional<std::string> FindFormField(std::string_view text, std::string_view name);

// A request target split into its path and query, e.g. "/a%20b?x=1" gives
// raw_path "/a%20b", path "/a b", query "x=1". An absolute-form target
// ("http://host/a?x") is reduced to its path and query first. '+' in the path
// stays '+'; a path with a broken escape is kept undecoded.
struct TRequestTarget {
  std::string raw_path;
  std::string path;
  std::string query;  // raw text after the first '?', without it
};
TRequestTarget SplitRequestTarget(std::string_view target);

}  // namespace velmora
