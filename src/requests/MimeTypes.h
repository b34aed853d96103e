#pragma once
// The content types of files sent by the server, from a fixed table compiled
// in: 448 extensions, each with one type. Constant data; any number of
// threads may look up at once.

#include <span>
#include <string_view>

namespace velmora {

struct TMimeTypeRow {
  std::string_view extension;  // lower case, with its leading "."
  std::string_view mime_type;
};

// The rows in table order (by extension, except ".x-png" after ".xpm").
std::span<const TMimeTypeRow> MimeTypeTable();

// The extension of a file name, from its last "." to the end ("report.XLS"
// gives ".XLS"); empty when the name has no "." or a "/", "\" or ":" follows
// the last one. An extension is its own extension (".html" gives ".html").
std::string_view ExtractFileExt(std::string_view file_name);

// The content type for a file name or an extension: the type of the table row
// whose extension equals ExtractFileExt(name) lower-cased (Windows-1252
// casing), else "application/octet-stream". Never empty; the text is static.
std::string_view GetMimeType(std::string_view file_name_or_extension);

}  // namespace velmora
