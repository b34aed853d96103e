#pragma once
// Small text functions used everywhere. All texts are host text
// (Windows-1252 bytes).

#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kLineBreak = "\r\n";

// Every occurrence of `pattern`, left to right without overlap and with exact
// letter case, replaced by `replacement`; replaced text is not searched again.
std::string ReplaceAll(std::string_view source, std::string_view pattern,
                       std::string_view replacement);

// Makes a value safe inside an XML element: no-break space to blank, & " < >
// ' / \ | and © ® ° « » to references, every other byte above 127 to &#N;
// with N its Unicode code.
std::string XmlEscape(std::string_view text);
// The same appended to `out` (for documents built from many values).
void AppendXmlEscaped(std::string& out, std::string_view text);

// Field `index` (0-based) of `text` split at `separator`, backslashes doubled.
std::string GetDelimitedField(std::string_view text, int index, std::string_view separator);

// "major.minor.patch" of this build.
std::string VersionText();

}  // namespace velmora
