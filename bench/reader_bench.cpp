// Reading a workbook: open the 50,000-row x 10-column BIFF8 file of the
// W2 layout (5 text, 5 number columns; bench/workbook_data.h, written by our
// writer) and read every cell's Value, summing the numbers and the text
// lengths. bench/reader_vs_xlrd.py runs this next to the same work in xlrd.
//
//   reader_bench --make FILE   writes the file
//   reader_bench --once FILE   opens and reads it once, prints the sums as JSON
//   reader_bench [benchmark flags]   times Open + read of $VELMORA_READER_FILE
//
// All modes set glibc's allocator as the server's main() does (freed memory
// kept up to 128 MiB, blocks below 32 MiB from the heap), so repeated opens
// reuse their pages as they do in the server.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/CodePage.h"
#include "workbook/XlsWorkbook.h"
#include "workbook_data.h"

namespace {

using velmora::TXLSValue;
using velmora::TXLSWorkbook;
namespace data = velmora::bench;

struct TSums {
  double numbers = 0;
  long long text_length = 0;
  long long cells = 0;
};

int Make(const char* path) {
  auto book = TXLSWorkbook::Create();
  auto cells = book->Worksheets()->Add()->Cells();
  for (int r = 0; r < data::kW2Rows; ++r) {
    for (int c = 0; c < data::kW2Columns; ++c) {
      if (c < data::kW2TextColumns) {
        cells->Item(r + 1, c + 1)->SetValue(velmora::HostToUtf16(data::BenchText(r, c)));
      } else {
        cells->Item(r + 1, c + 1)->SetValue(data::BenchNumber(r, c));
      }
    }
  }
  return book->SaveAs(velmora::Utf8ToUtf16(path)) == 1 ? 0 : 1;
}

// Open, then the Value of every cell of every sheet's used rectangle, read
// as a view (the text not copied).
bool OpenAndRead(const std::u16string& path, TSums* sums) {
  auto book = TXLSWorkbook::Create();
  if (book->Open(path) != 1) return false;
  velmora::IXLSWorkSheets& sheets = *book->Worksheets();
  for (int i = 1; i <= sheets.Count(); ++i) {
    velmora::IXLSWorksheet& sheet = *sheets.Item(i);
    const velmora::TXLSCellHeap& heap = sheet.CellHeap();
    for (int r = heap.FirstRow(); r >= 0 && r <= heap.LastRow(); ++r) {
      for (int c = heap.FirstColumn(); c <= heap.LastColumn(); ++c) {
        velmora::TXLSCellView value = sheet.CellView(r, c);
        if (value.Type() == TXLSValue::TType::kNumber) {
          sums->numbers += value.Number();
          ++sums->cells;
        } else if (value.Type() == TXLSValue::TType::kText) {
          sums->text_length += static_cast<long long>(value.Text().size());
          ++sums->cells;
        }
      }
    }
  }
  return true;
}

std::u16string BenchFile() {
  const char* file = std::getenv("VELMORA_READER_FILE");
  return velmora::Utf8ToUtf16(file ? file : "/tmp/velmora_reader_bench.xls");
}

void BM_OpenAndReadValues(benchmark::State& state) {
  std::u16string path = BenchFile();
  for (auto _ : state) {
    TSums sums;
    if (!OpenAndRead(path, &sums)) {
      state.SkipWithError("Open failed");
      break;
    }
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_OpenAndReadValues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) return Make(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    TSums sums;
    if (!OpenAndRead(velmora::Utf8ToUtf16(argv[2]), &sums)) return 1;
    std::printf("{\"numbers\": %.17g, \"text_length\": %lld, \"cells\": %lld}\n", sums.numbers,
                sums.text_length, sums.cells);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
