#pragma once
// The parameter functions every command reads its values with, and the
// masking of password values in logged request text. All texts are host
// text (Windows-1252 bytes).

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class TRawParams;

// The value of the first line of `lines` (split at CR LF, CR or LF) whose
// part before its first "=" equals `name` without regard to letter case: the
// text after that "="; "" when no line has the name.
std::string NamedLineValue(std::string_view lines, std::string_view name);

// One field of a form-encoded body: the text is split at "&" into lines,
// then URL-decoded as a whole ('+' to blank, "%%" to '%', %XX to the byte);
// a text with a broken escape is used undecoded for all of its fields.
// Because the split comes first, an encoded "%26" stays in its value while an
// encoded line break splits it.
std::string GetPostParam(std::string_view body_text, std::string_view name);

// Whether GetPostParam reads `body_text` decoded: false when a broken escape
// anywhere keeps the whole text undecoded.
bool PostTextDecodes(std::string_view body_text);

// The value of the first line named `name` of `text` as GetPostParam splits
// it: at "&", and then (after decoding as GetPostParam does, when `decode`)
// at CR and LF; a line is named by its text before its first "=", letter
// case ignored. nullopt when no line has the name. The text is read in
// place: only the value found is copied. `decode` is for texts for which
// PostTextDecodes holds.
std::optional<std::string> FindPostLine(std::string_view text, bool decode, std::string_view name);

// One field of the undecoded parameter text, with only these upper-case
// escapes undone, in this order: %20 %2C %25 %22 %27 %60 %3C %3E. '+' stays.
std::string GetQueryParam(std::string_view raw_params, std::string_view name);
// The same for a request's raw parameters, read where they lie (the form
// body, then the query) without joining them.
std::string GetQueryParam(const TRawParams& raw_params, std::string_view name);

// One attribute of a header value whose parts are separated by "; "
// ("multipart/form-data; boundary=XyZ" gives "XyZ" for "boundary").
std::string GetHeaderParam(std::string_view header_value, std::string_view name);

// The text before the first ";" with "%25" -> "%", then "%26" -> "&", then
// "%3B" -> ";": only the first statement of a text runs.
std::string PrepareSqlParam(std::string_view text);

// What the debug "PostStream: " line shows of a body: the text URL-decoded as
// GetPostParam decodes it, every field named password (any letter case) with
// its value masked. nullopt when the text does not decode (the line is then
// left out).
std::optional<std::string> PostStreamText(std::string_view body_text);
// Appends PostStreamText(body_text) to `out` and returns true; returns false
// (leaving `out` alone) when the text does not decode.
bool AppendPostStreamText(std::string& out, std::string_view body_text);

// The request line with the value of every query field named password (any
// letter case, also when its name is percent-encoded) masked.
std::string MaskRequestLine(std::string_view request_line);

// What stands in for a password value in logged text. Its length does not
// follow the password's.
inline constexpr std::string_view kPasswordMask = "********";

}  // namespace velmora
