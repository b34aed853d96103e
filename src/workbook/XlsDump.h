#pragma once
// The workbook as the model sees it, as one JSON object in UTF-8: the open's
// result, the file format, the sheets in order with their non-blank cells
// row by row (type, value, number format and, for formulas, their text), and
// the workbook-level defined names with what they refer to. Used by the
// xlsdump tool and by tests that compare the model with independent readers.

#include <string>
#include <string_view>

namespace velmora {

class TXLSWorkbook;

// {"result": 1, "format": "BIFF8", "sheets": [...], "names": [...]}. Types are
// "text", "number", "date" (value YYYY-MM-DDTHH:MM:SS), "boolean" and
// "formula" (value: the result the file carried, or null; errors as their
// text, #DIV/0! etc.). Numbers are written in the shortest form that reads
// back exactly; numbers that are not finite are written as null.
std::string XlsDumpJson(TXLSWorkbook& workbook, int result);

}  // namespace velmora
