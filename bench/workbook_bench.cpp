// Workbook building and saving, the two workloads that bench/workbook_vs_xlwt.py
// compares with xlwt:
//   W1 the export layout: sheet "Data", A1:AZ5000 formatted (Arial 10, "@",
//      width 15, bold header, "General" on the numeric columns), then 5000
//      rows x 20 columns of values (15 texts, 5 numbers); saved.
//   W2 50,000 rows x 10 columns (5 texts, 5 numbers) without formatting; saved.
//   W1 export path: what /getexcel does with the same data after the query:
//      W1's rows as export lines (prepared beforehand, as the query gives
//      them) through CsvToWorkbook, which splits, formats and saves.
// Run with "--once W1" (or W2) it builds and saves one workbook and exits, so
// that the peak memory of one workload can be measured per process.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/sheets/CsvToWorkbook.h"
#include "text/CodePage.h"
#include "text/ValueText.h"
#include "workbook/XlsWorkbook.h"
#include "workbook_data.h"

namespace {

using velmora::IXLSWorksheet;
using velmora::TXLSValue;
using velmora::TXLSWorkbook;
namespace data = velmora::bench;

// Cell values prepared once, outside the measured time (as the reference
// gets its values as ready Python objects).
struct TTable {
  int rows = 0;
  int columns = 0;
  std::vector<TXLSValue> values;  // row by row
};

TXLSValue Text(const std::string& host) {
  std::u16string text = velmora::HostToUtf16(host);
  return TXLSValue(std::u16string_view(text));
}

const TTable& W1Table() {
  static const TTable table = [] {
    TTable t{data::kW1Rows, data::kW1Columns, {}};
    for (int r = 0; r < t.rows; ++r) {
      for (int c = 0; c < t.columns; ++c) {
        bool numeric = c >= data::kW1TextColumns;
        if (r == 0) {
          std::string header = numeric ? data::kW1NumericHeaders[c - data::kW1TextColumns]
                                       : "Field " + std::to_string(c + 1);
          t.values.push_back(Text(header));
        } else if (numeric) {
          t.values.emplace_back(data::BenchNumber(r, c));
        } else {
          t.values.push_back(Text(data::BenchText(r, c)));
        }
      }
    }
    return t;
  }();
  return table;
}

const TTable& W2Table() {
  static const TTable table = [] {
    TTable t{data::kW2Rows, data::kW2Columns, {}};
    for (int r = 0; r < t.rows; ++r) {
      for (int c = 0; c < t.columns; ++c) {
        if (c < data::kW2TextColumns) {
          t.values.push_back(Text(data::BenchText(r, c)));
        } else {
          t.values.emplace_back(data::BenchNumber(r, c));
        }
      }
    }
    return t;
  }();
  return table;
}

// W1's rows as export lines, numbers in the database layer's text form.
const std::vector<std::string>& W1Lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::vector<std::string> fields(data::kW1Columns);
    for (int r = 0; r < data::kW1Rows; ++r) {
      for (int c = 0; c < data::kW1Columns; ++c) {
        bool numeric = c >= data::kW1TextColumns;
        if (r == 0) {
          fields[c] = numeric ? data::kW1NumericHeaders[c - data::kW1TextColumns]
                              : "Field " + std::to_string(c + 1);
        } else {
          fields[c] =
              numeric ? velmora::FormatFloat(data::BenchNumber(r, c)) : data::BenchText(r, c);
        }
      }
      out.push_back(velmora::ExportLine(fields));
    }
    return out;
  }();
  return lines;
}

void Fill(IXLSWorksheet* sheet, const TTable& table) {
  auto cells = sheet->Cells();
  const TXLSValue* value = table.values.data();
  for (int r = 1; r <= table.rows; ++r) {
    for (int c = 1; c <= table.columns; ++c) cells->Item(r, c)->SetValue(*value++);
  }
}

int W1(const std::u16string& path) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  sheet->SetName(u"Data");
  auto rectangle = sheet->Range(u"A1", u"AZ5000");
  rectangle->Font()->SetSize(10);
  rectangle->Font()->SetBold(false);
  rectangle->SetNumberFormat(u"@");
  rectangle->SetColumnWidth(15);
  for (int c = data::kW1TextColumns; c < data::kW1Columns; ++c) {
    std::u16string letters = velmora::XlsColumnLetters(c);
    sheet->Range(velmora::XlsJoin({letters, u"1"}), velmora::XlsJoin({letters, u"5000"}))
        ->SetNumberFormat(u"General");
  }
  sheet->Range(u"A1", u"AZ1")->Font()->SetBold(true);
  Fill(sheet, W1Table());
  return book->SaveAs(path);
}

int W2(const std::u16string& path) {
  auto book = TXLSWorkbook::Create();
  Fill(book->Worksheets()->Add(), W2Table());
  return book->SaveAs(path);
}

int W1ExportPath(const std::u16string& path) {
  return velmora::CsvToWorkbook(W1Lines(), velmora::Utf16ToHost(path)) ? 1 : 0;
}

std::u16string OutputPath(const char* name) {
  const char* folder = std::getenv("VELMORA_BENCH_DIR");
  std::string path = std::string(folder ? folder : "/tmp") + "/velmora_bench_" + name + "_" +
                     std::to_string(getpid()) + ".xls";
  return velmora::Utf8ToUtf16(path);
}

void Run(benchmark::State& state, int (*workload)(const std::u16string&), const char* name) {
  std::u16string path = OutputPath(name);
  for (auto _ : state) {
    if (workload(path) != 1) state.SkipWithError("SaveAs failed");
  }
  std::remove(velmora::Utf16ToUtf8(path).c_str());
}

void BM_W1_ExportLayout(benchmark::State& state) {
  W1Table();
  Run(state, W1, "w1");
}
void BM_W2_PlainRows(benchmark::State& state) {
  W2Table();
  Run(state, W2, "w2");
}

void BM_W1_ExportPath(benchmark::State& state) {
  W1Lines();
  Run(state, W1ExportPath, "w1x");
}

BENCHMARK(BM_W1_ExportLayout)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_W1_ExportPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_W2_PlainRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    bool w1 = std::strcmp(argv[2], "W1") == 0;
    // The values are ready before the workload starts, as in the timed runs.
    if (w1) {
      W1Table();
    } else {
      W2Table();
    }
    std::u16string path = OutputPath(w1 ? "once_w1" : "once_w2");
    int result = w1 ? W1(path) : W2(path);
    std::remove(velmora::Utf16ToUtf8(path).c_str());
    return result == 1 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
