// xlsdump FILE: prints the workbook in FILE as the model sees it, as one JSON
// object in UTF-8 on standard output. A file that does not open prints its
// result code (and, when the stream ended early, what was read) and a
// message on standard error, and exits with status 1.

#include "workbook/XlsDump.h"

#include <cstdio>
#include <exception>
#include <string>

#include "text/CodePage.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: xlsdump FILE\n");
    return 2;
  }
  try {
    auto workbook = TXLSWorkbook::Create();
    int result = workbook->Open(Utf8ToUtf16(argv[1]));
    std::string json = XlsDumpJson(*workbook, result);
    std::fwrite(json.data(), 1, json.size(), stdout);
    if (result != kXlsOk) {
      std::string message(XlsResultMessage(result));
      std::fprintf(stderr, "xlsdump: %s: result %d: %s\n", argv[1], result, message.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "xlsdump: %s: %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
