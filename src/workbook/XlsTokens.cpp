/*
 * Maps built-in worksheet function numbers to entries holding each function's name and argument
 * data, all kept in one constant table ordered by number. XlsFunctionByNumber binary-searches that
 * order, so an entry added out of place makes lookups near it fail without any error.
 * XlsCompiledFunctionByName scans the same table by name and returns only entries with a positive
 * maximum argument count, which are the ones the formula compiler accepts. Both return pointers
 * into the static table or nullptr, and neither allocates or changes anything.
 */
#include "workbook/XlsTokens.h"

#include <algorithm>
#include <iterator>

namespace velmora {
namespace {

// By number. Entries with a maximum argument count are those the formula
// compiler accepts by name.
constexpr TXLSFunctionEntry kFunctionTable[] = {
    {0, u"COUNT", -1, 1, 30, true},        {1, u"IF", -1, 2, 3, false},
    {2, u"ISNA", 1, 0, 0, false},          {3, u"ISERROR", 1, 0, 0, false},
    {4, u"SUM", -1, 1, 30, true},          {5, u"AVERAGE", -1, 1, 30, true},
    {6, u"MIN", -1, 1, 30, true},          {7, u"MAX", -1, 1, 30, true},
    {8, u"ROW", -1, 0, 0, false},          {9, u"COLUMN", -1, 0, 0, false},
    {10, u"NA", 0, 0, 0, false},           {11, u"NPV", -1, 0, 0, false},
    {12, u"STDEV", -1, 0, 0, false},       {13, u"DOLLAR", -1, 0, 0, false},
    {14, u"FIXED", -1, 0, 0, false},       {15, u"SIN", 1, 0, 0, false},
    {16, u"COS", 1, 0, 0, false},          {17, u"TAN", 1, 0, 0, false},
    {18, u"ATAN", 1, 0, 0, false},         {19, u"PI", 0, 0, 0, false},
    {20, u"SQRT", 1, 0, 0, false},         {21, u"EXP", 1, 0, 0, false},
    {22, u"LN", 1, 0, 0, false},           {23, u"LOG10", 1, 0, 0, false},
    {24, u"ABS", 1, 1, 1, false},          {25, u"INT", 1, 0, 0, false},
    {26, u"SIGN", 1, 0, 0, false},         {27, u"ROUND", 2, 2, 2, false},
    {28, u"LOOKUP", -1, 0, 0, false},      {29, u"INDEX", -1, 0, 0, false},
    {30, u"REPT", 2, 0, 0, false},         {31, u"MID", 3, 0, 0, false},
    {32, u"LEN", 1, 0, 0, false},          {33, u"VALUE", 1, 0, 0, false},
    {34, u"TRUE", 0, 0, 0, false},         {35, u"FALSE", 0, 0, 0, false},
    {36, u"AND", -1, 0, 0, false},         {37, u"OR", -1, 0, 0, false},
    {38, u"NOT", 1, 0, 0, false},          {39, u"MOD", 2, 0, 0, false},
    {40, u"DCOUNT", 3, 0, 0, false},       {41, u"DSUM", 3, 0, 0, false},
    {42, u"DAVERAGE", 3, 0, 0, false},     {43, u"DMIN", 3, 0, 0, false},
    {44, u"DMAX", 3, 0, 0, false},         {45, u"DSTDEV", 3, 0, 0, false},
    {46, u"VAR", -1, 0, 0, false},         {47, u"DVAR", 3, 0, 0, false},
    {48, u"TEXT", 2, 0, 0, false},         {49, u"LINEST", -1, 0, 0, false},
    {50, u"TREND", -1, 0, 0, false},       {51, u"LOGEST", -1, 0, 0, false},
    {52, u"GROWTH", -1, 0, 0, false},      {56, u"PV", -1, 0, 0, false},
    {57, u"FV", -1, 0, 0, false},          {58, u"NPER", -1, 0, 0, false},
    {59, u"PMT", -1, 0, 0, false},         {60, u"RATE", -1, 0, 0, false},
    {61, u"MIRR", 3, 0, 0, false},         {62, u"IRR", -1, 0, 0, false},
    {63, u"RAND", 0, 0, 0, false},         {64, u"MATCH", -1, 0, 0, false},
    {65, u"DATE", 3, 0, 0, false},         {66, u"TIME", 3, 0, 0, false},
    {67, u"DAY", 1, 0, 0, false},          {68, u"MONTH", 1, 0, 0, false},
    {69, u"YEAR", 1, 0, 0, false},         {70, u"WEEKDAY", -1, 0, 0, false},
    {71, u"HOUR", 1, 0, 0, false},         {72, u"MINUTE", 1, 0, 0, false},
    {73, u"SECOND", 1, 0, 0, false},       {74, u"NOW", 0, 0, 0, false},
    {75, u"AREAS", 1, 0, 0, false},        {76, u"ROWS", 1, 0, 0, false},
    {77, u"COLUMNS", 1, 0, 0, false},      {78, u"OFFSET", -1, 0, 0, false},
    {82, u"SEARCH", -1, 0, 0, false},      {83, u"TRANSPOSE", 1, 0, 0, false},
    {86, u"TYPE", 1, 0, 0, false},         {97, u"ATAN2", 2, 0, 0, false},
    {98, u"ASIN", 1, 0, 0, false},         {99, u"ACOS", 1, 0, 0, false},
    {100, u"CHOOSE", -1, 0, 0, false},     {101, u"HLOOKUP", -1, 0, 0, false},
    {102, u"VLOOKUP", -1, 0, 0, false},    {105, u"ISREF", 1, 0, 0, false},
    {109, u"LOG", -1, 0, 0, false},        {111, u"CHAR", 1, 0, 0, false},
    {112, u"LOWER", 1, 0, 0, false},       {113, u"UPPER", 1, 0, 0, false},
    {114, u"PROPER", 1, 0, 0, false},      {115, u"LEFT", -1, 0, 0, false},
    {116, u"RIGHT", -1, 0, 0, false},      {117, u"EXACT", 2, 0, 0, false},
    {118, u"TRIM", 1, 0, 0, false},        {119, u"REPLACE", 4, 0, 0, false},
    {120, u"SUBSTITUTE", -1, 0, 0, false}, {121, u"CODE", 1, 0, 0, false},
    {124, u"FIND", -1, 0, 0, false},       {125, u"CELL", -1, 0, 0, false},
    {126, u"ISERR", 1, 0, 0, false},       {127, u"ISTEXT", 1, 0, 0, false},
    {128, u"ISNUMBER", 1, 0, 0, false},    {129, u"ISBLANK", 1, 0, 0, false},
    {130, u"T", 1, 0, 0, false},           {131, u"N", 1, 0, 0, false},
    {140, u"DATEVALUE", 1, 0, 0, false},   {141, u"TIMEVALUE", 1, 0, 0, false},
    {142, u"SLN", 3, 0, 0, false},         {143, u"SYD", 4, 0, 0, false},
    {144, u"DDB", -1, 0, 0, false},        {148, u"INDIRECT", -1, 0, 0, false},
    {162, u"CLEAN", 1, 0, 0, false},       {163, u"MDETERM", 1, 0, 0, false},
    {164, u"MINVERSE", 1, 0, 0, false},    {165, u"MMULT", 2, 0, 0, false},
    {167, u"IPMT", -1, 0, 0, false},       {168, u"PPMT", -1, 0, 0, false},
    {169, u"COUNTA", -1, 0, 0, false},     {183, u"PRODUCT", -1, 0, 0, false},
    {184, u"FACT", 1, 0, 0, false},        {189, u"DPRODUCT", 3, 0, 0, false},
    {190, u"ISNONTEXT", 1, 0, 0, false},   {193, u"STDEVP", -1, 0, 0, false},
    {194, u"VARP", -1, 0, 0, false},       {197, u"TRUNC", -1, 0, 0, false},
    {198, u"ISLOGICAL", 1, 0, 0, false},   {199, u"DCOUNTA", 3, 0, 0, false},
    {212, u"ROUNDUP", 2, 0, 0, false},     {213, u"ROUNDDOWN", 2, 0, 0, false},
    {216, u"RANK", -1, 0, 0, false},       {219, u"ADDRESS", -1, 0, 0, false},
    {220, u"DAYS360", -1, 0, 0, false},    {221, u"TODAY", 0, 0, 0, false},
    {222, u"VDB", -1, 0, 0, false},        {227, u"MEDIAN", -1, 0, 0, false},
    {228, u"SUMPRODUCT", -1, 0, 0, false}, {229, u"SINH", 1, 0, 0, false},
    {230, u"COSH", 1, 0, 0, false},        {231, u"TANH", 1, 0, 0, false},
    {232, u"ASINH", 1, 0, 0, false},       {233, u"ACOSH", 1, 0, 0, false},
    {234, u"ATANH", 1, 0, 0, false},       {235, u"DGET", 3, 0, 0, false},
    {244, u"INFO", 1, 0, 0, false},        {247, u"DB", -1, 0, 0, false},
    {252, u"FREQUENCY", 2, 0, 0, false},   {261, u"ERROR.TYPE", 1, 0, 0, false},
    {269, u"AVEDEV", -1, 0, 0, false},     {276, u"COMBIN", 2, 0, 0, false},
    {279, u"EVEN", 1, 0, 0, false},        {285, u"FLOOR", 2, 0, 0, false},
    {288, u"CEILING", 2, 0, 0, false},     {298, u"ODD", 1, 0, 0, false},
    {299, u"PERMUT", 2, 0, 0, false},      {307, u"CORREL", 2, 0, 0, false},
    {318, u"DEVSQ", -1, 0, 0, false},      {319, u"GEOMEAN", -1, 0, 0, false},
    {320, u"HARMEAN", -1, 0, 0, false},    {321, u"SUMSQ", -1, 0, 0, false},
    {325, u"LARGE", 2, 0, 0, false},       {326, u"SMALL", 2, 0, 0, false},
    {327, u"QUARTILE", 2, 0, 0, false},    {328, u"PERCENTILE", 2, 0, 0, false},
    {330, u"MODE", -1, 0, 0, false},       {336, u"CONCATENATE", -1, 1, 30, false},
    {337, u"POWER", 2, 0, 0, false},       {342, u"RADIANS", 1, 0, 0, false},
    {343, u"DEGREES", 1, 0, 0, false},     {344, u"SUBTOTAL", -1, 0, 0, false},
    {345, u"SUMIF", -1, 0, 0, false},      {346, u"COUNTIF", 2, 0, 0, false},
    {347, u"COUNTBLANK", 1, 0, 0, false},  {354, u"ROMAN", -1, 0, 0, false},
    {359, u"HYPERLINK", -1, 0, 0, false},  {361, u"AVERAGEA", -1, 0, 0, false},
    {362, u"MAXA", -1, 0, 0, false},       {363, u"MINA", -1, 0, 0, false},
    {364, u"STDEVPA", -1, 0, 0, false},    {365, u"VARPA", -1, 0, 0, false},
    {366, u"STDEVA", -1, 0, 0, false},     {367, u"VARA", -1, 0, 0, false},
};

}  // namespace

// Returns a pointer into the static table, which lives for the whole program, or nullptr when no
// entry carries the number.
const TXLSFunctionEntry* XlsFunctionByNumber(std::uint16_t number) {
  const TXLSFunctionEntry* begin = std::begin(kFunctionTable);
  const TXLSFunctionEntry* end = std::end(kFunctionTable);
  // lower_bound needs kFunctionTable sorted by ascending number with no duplicates, and it returns
  // the first entry whose number is not below the one sought. For 4 it lands on SUM. For 53, which
  // the table skips, it lands on 56 (PV). Any number above 367 reaches end.
  const TXLSFunctionEntry* found = std::lower_bound(
      begin, end, number,
      [](const TXLSFunctionEntry& entry, std::uint16_t n) { return entry.number < n; });
  // lower_bound gives only the place where the number would sit, so a gap such as 53 or a number
  // past the table fails this check and yields nullptr; the search takes about log2 of the table's
  // size in comparisons.
  return (found != end && found->number == number) ? found : nullptr;
}

// The match is exact and case-sensitive, so the caller must pass the name already in upper case,
// and a lower-case name never matches. A name with no entry gives nullptr. The scan is linear
// because the table is ordered by number, not by name, and the first matching entry in table order
// is returned.
const TXLSFunctionEntry* XlsCompiledFunctionByName(std::u16string_view upper_name) {
  for (const auto& entry : kFunctionTable) {
    // Entries whose max_arguments is zero or negative, such as PI, are skipped even when the name
    // matches, so a caller cannot compile them by name through this lookup.
    if (entry.max_arguments > 0 && upper_name == entry.name) return &entry;
  }
  return nullptr;
}

}  // namespace velmora
