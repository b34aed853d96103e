#include "commands/sheets/SheetCommands.h"

namespace velmora {

void RegisterSheetCommands(TDispatcher& dispatcher, TConnectionPool& pool) {
  dispatcher.Register("/getexcel", TLoginCheck::kAuthorized, [&pool](TRequestContext& request) {
    TSheetCommandContext context{request, pool};
    GetExcelCommand(context);
  });
}

bool IsSafeWorkbookName(std::string_view name) {
  return !name.empty() &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace velmora
