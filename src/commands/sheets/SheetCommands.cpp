/*
 * Binds the three workbook commands to their dispatcher paths and holds two file-system helpers
 * they share. Each registered lambda captures the pool by reference and builds a fresh
 * TSheetCommandContext for every request before calling the command function; only the template
 * command also receives protected_files.
 */
#include "commands/sheets/SheetCommands.h"

#include <sys/stat.h>

namespace velmora {

void RegisterSheetCommands(TDispatcher& dispatcher, TConnectionPool& pool,
                           const TProtectedFiles* protected_files) {
  // /getexcel and /getexcelfromtemplate need kAuthorized, while /importexcel needs only kLoggedIn.
  dispatcher.Register("/getexcel", TLoginCheck::kAuthorized, [&pool](TRequestContext& request) {
    TSheetCommandContext context{request, pool};
    GetExcelCommand(context);
  });
  dispatcher.Register("/getexcelfromtemplate", TLoginCheck::kAuthorized,
                      [&pool, protected_files](TRequestContext& request) {
                        TSheetCommandContext context{request, pool, protected_files};
                        GetExcelFromTemplateCommand(context);
                      });
  dispatcher.Register("/importexcel", TLoginCheck::kLoggedIn, [&pool](TRequestContext& request) {
    TSheetCommandContext context{request, pool};
    ImportExcelCommand(context);
  });
}

void CreateFolder(std::string_view host_path) {
  ::mkdir(HostPathToFileSystem(host_path).c_str(), 0755);
}

bool IsSafeWorkbookName(std::string_view name) {
  // For example, "report" passes and "a..b" is refused. The view of length 4 makes the NUL byte
  // one of the searched characters.
  return !name.empty() &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace velmora
