#pragma once
// ExtractUploadedFile: the file part of a multipart request body, found the
// way every upload command finds it, and copied into an open file.
//
// The rule, with positions counted from 0 in the body's bytes:
//   - m is the first occurrence of the marker "application/octet-stream"
//     CR LF CR LF (28 bytes), letter case respected;
//   - b is the first occurrence of the boundary text at or after m (it may
//     overlap the marker); the boundary is the "boundary" attribute of the
//     request's Content-Type, used as it stands (quotes are kept);
//   - the content starts at m + 28 and is b - m - 32 bytes long: the 4 bytes
//     before the boundary (CR LF "--" in a well-formed body) are dropped,
//     whatever they are.
// No marker, an empty boundary, no boundary at or after the marker, or a
// boundary fewer than 32 bytes after it (a negative length) is "Stream read
// error". A length of 0 is an empty file.
//
// A body in memory is searched with the request's own engine; a spooled body
// (see TSpooledBody) is read in blocks by TUploadedFileScanner, which gives
// the same range for every body, and the range is copied from file to file
// without passing through memory, or the spool file becomes the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "requests/HttpServer.h"
#include "requests/UploadScan.h"
#include "text/TxSearch.h"

namespace velmora {

// The text of the failure of ExtractUploadedFile when the body has no file
// part by the rule.
inline constexpr std::string_view kStreamReadError = "Stream read error";

// Copies the file part of `request`'s body (in memory or spooled) into
// `target_fd` at its current position. Throws std::runtime_error with
// "Stream read error" when the rule finds no file part, or with the
// system's reason when writing fails. `search` is the request's engine.
void ExtractUploadedFile(const THttpRequest& request, txSearch& search, int target_fd);

// The same, for a command that stores the part as a file of its own: when
// the body is spooled on the file system of `link_path` and the part starts
// the spool file (the HTTP layer keeps the bytes before it in memory), the
// spool file itself becomes the file, without a copy: the bytes after the
// part are cut off and the file is linked as `link_path` (a path that must
// not exist) with mode 0644. Returns true then, and `target_fd` is left as
// it was; the request's spooled body is used up. Otherwise copies into
// `target_fd` and returns false. An empty `link_path` never links.
bool ExtractUploadedFileOrLink(const THttpRequest& request, txSearch& search, int target_fd,
                               const std::string& link_path);

}  // namespace velmora
