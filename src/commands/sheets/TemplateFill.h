#pragma once
// Filling a template workbook from a query: the part of
// /getexcelfromtemplate that works on the open workbook and the open result.

#include <string_view>

#include "db/driver/Query.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {

// Writes the rows of `query`, from its current row to its end, into the
// cells that `workbook`'s workbook-level defined names point at. A name
// counts for a column when its text equals the column's name (letter case
// ignored) and its reference has a usable cell: the first "!$" (else ".$")
// ends the sheet part (apostrophes and "=" dropped, an exact sheet name),
// then a column A..DZ (the last of these names that the cell part starts
// with) and the row after the first "$". A column is fixed when its
// lower-cased name occurs in the lower-cased `fixed_fields`: its value goes
// into the named cell, row after row; other columns go downwards, one row
// per result row. A column whose lower-cased name contains "value", "hits",
// "quantity", "qty", "rework", "charge", "cost" or "price" is written as a
// number when its value is one (a NULL in a numeric database column as 0),
// otherwise as text. The names are resolved once, before the first row.
// Throws for a matched name whose row part is no integer (a range), and
// TXLSException for a cell beyond the sheet.
void FillTemplate(TDbQuery& query, TXLSWorkbook& workbook, std::string_view fixed_fields);

}  // namespace velmora
