#pragma once
// Test helper: chosen cells of an exported workbook as olefile and xlrd
// (formatting_info=True) see them, without listing the whole formatted
// rectangle (a full listing of 260,000 cells is slow to produce and parse).
// Header-only; tests only.

#include <string>
#include <utility>
#include <vector>

#include "support/XlsInspect.h"

namespace velmora::inspect {

struct TExportView {
  bool ok = false;
  std::string error;
  // "<sheet count> <first sheet's name> <nrows> <ncols>"
  std::string shape;
  // Per asked cell: "type|repr(value)|format|bold|font height", or "none"
  // when xlrd has no cell there. Types: text, number, blank, boolean, error,
  // date.
  std::vector<std::string> cells;
  // Width (1/256 character) of columns 0 to 52 of the first sheet, -1 when
  // the sheet has no column record there.
  std::vector<int> widths;
};

inline TExportView ViewExport(const std::string& path,
                              const std::vector<std::pair<int, int>>& positions) {
  std::string where;
  for (const auto& [row, col] : positions) {
    where += std::to_string(row) + "," + std::to_string(col) + " ";
  }
  const TProcessResult run = RunPython(R"(
import sys, olefile, xlrd
ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
assert ole.listdir() == [["Workbook"]], ole.listdir()
ole.close()
book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
sheet = book.sheet_by_index(0)
names = {1: "text", 2: "number", 3: "date", 4: "boolean", 5: "error", 6: "blank"}
print(book.nsheets, sheet.name, sheet.nrows, sheet.ncols)
for place in sys.argv[2].split():
    r, c = map(int, place.split(","))
    if r >= sheet.nrows or c >= sheet.row_len(r) or sheet.cell_type(r, c) == 0:
        print("none")
        continue
    cell = sheet.cell(r, c)
    xf = book.xf_list[cell.xf_index]
    font = book.font_list[xf.font_index]
    print("%s|%r|%s|%d|%d" % (names[cell.ctype], cell.value,
                              book.format_map[xf.format_key].format_str, font.bold, font.height))
print(" ".join(str(sheet.colinfo_map[c].width if c in sheet.colinfo_map else -1)
               for c in range(53)))
)",
                                       {path, where});
  TExportView view;
  if (run.exit_code != 0) {
    view.error = run.err;
    return view;
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.out.size();) {
    std::size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != positions.size() + 2) {
    view.error = "unexpected output: " + run.out;
    return view;
  }
  view.shape = lines.front();
  view.cells.assign(lines.begin() + 1, lines.end() - 1);
  for (std::size_t at = 0; at < lines.back().size();) {
    std::size_t end = lines.back().find(' ', at);
    if (end == std::string::npos) end = lines.back().size();
    view.widths.push_back(std::stoi(lines.back().substr(at, end - at)));
    at = end + 1;
  }
  view.ok = true;
  return view;
}

}  // namespace velmora::inspect
