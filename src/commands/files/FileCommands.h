#pragma once
// The file commands. /upload stores the file part of a multipart body as a
// file in a folder below the working folder (the process's current folder),
// creating the folder levels that are missing; /createfile writes nothing
// and sends the given content back as a download.
//
// Both are checked by session-list membership (the dispatcher's kLoggedIn).
// Refusals and failures escape the command and are answered by the
// dispatcher's catch-all.
//
// What /upload never does:
//   - write outside the working folder: a folder or file name that begins
//     with "/" or "\", has a drive level ("C:"), a ".." level or a NUL, or
//     whose folder resolves (symbolic links followed) outside the working
//     folder is refused;
//   - replace one of the server's own files (TProtectedFiles, by identity
//     or by path);
//   - leave a half-written file under the final name: the file is written
//     under a temporary name (".~" + 12 hexadecimal digits + ".tmp") in its
//     folder and renamed into place when complete. When the body has no file
//     part, an empty file takes the name, as the command promises;
//   - write one path from two uploads at once: the second fails with
//     `Cannot create file "<path>". Device or resource busy`.

#include <string_view>

#include "requests/Dispatcher.h"
#include "requests/StaticFiles.h"

namespace velmora {

// What a file command works on; all of it outlives the command.
struct TFileCommandContext {
  TRequestContext& request;
  // The server's own files, which no upload replaces; nullptr for none.
  const TProtectedFiles* protected_files = nullptr;
};

// /upload: "folder", "filename" (in practice from the query: a multipart
// body has no form fields). Answers "<status>Upload successful</status>".
void UploadCommand(TFileCommandContext& context);

// /createfile: "filename", "filecontent". Answers the decoded content as it
// is, with the content type of the name's extension and
// "Content-Disposition: attachment".
void CreateFileCommand(TFileCommandContext& context);

// Registers both commands. `protected_files` must outlive `dispatcher`.
void RegisterFileCommands(TDispatcher& dispatcher, const TProtectedFiles* protected_files);

// Whether a folder or file name (host text, levels separated by "/" or "\")
// stays below the folder it is taken from by its text alone: it does not
// begin with a separator, and has no drive level, no ".." level and no NUL.
// The empty text stays.
bool IsConfinedPath(std::string_view path);

// The Content-Disposition value that makes a browser save `file_name`
// (host text) instead of showing it: "attachment", a plain-ASCII fallback
// name in quotes (without quotes, backslashes or control characters) and the
// exact name in UTF-8 (RFC 6266 / RFC 8187).
std::string AttachmentDisposition(std::string_view file_name);

}  // namespace velmora
