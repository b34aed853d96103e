// Filling a template workbook as /getexcelfromtemplate does, the side of
// ours that bench/template/template_vs_poi.py compares with Apache POI:
// one round opens the template, runs a SQLite query over 10,000 order lines
// through our database driver, writes its rows with FillTemplate into the
// cells the template's defined names point at, and saves to a new file.
//
//   template_bench prepare DIR   writes DIR/template.xls (a small formatted
//                                template with five defined names),
//                                DIR/orders.db (the table) and
//                                DIR/values.tsv (the query's result as text,
//                                for the peer)
//   template_bench rounds DIR WARMUP ROUNDS
//                                WARMUP untimed rounds, then ROUNDS timed
//                                ones; prints one JSON line of per-round
//                                wall and CPU (user + sys of the process)
//                                times in milliseconds
//   template_bench once DIR OUT  one round, saved to OUT (for the peak memory
//                                of a round in a process of its own, and for
//                                the equivalence check)

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sheets/TemplateFill.h"
#include "db/driver/Connection.h"
#include "db/driver/Query.h"
#include "text/CodePage.h"
#include "workbook/XlsFormula.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"

namespace {

using velmora::IXLSWorksheet;
using velmora::TDbConnection;
using velmora::TDbQuery;
using velmora::TXLSValue;
using velmora::TXLSWorkbook;

constexpr int kRows = 10000;

// The result columns, each the name of a defined name of the template, and
// the named cell (the first row of the filled range). Qty and UnitPrice are
// numeric by their names; the others are texts.
struct TColumn {
  const char* name;
  const char16_t* reference;
  const char16_t* header;
  double width;  // characters
};
constexpr TColumn kColumns[] = {
    {"OrderNo", u"'Sheet1'!$B$5", u"Order", 12},
    {"Customer", u"'Sheet1'!$C$5", u"Customer", 24},
    {"Item", u"'Sheet1'!$D$5", u"Item", 30},
    {"Qty", u"'Sheet1'!$E$5", u"Quantity", 10},
    {"UnitPrice", u"'Sheet1'!$F$5", u"Unit price", 12},
};
constexpr std::string_view kSql =
    "SELECT OrderNo, Customer, Item, Qty, UnitPrice FROM order_lines ORDER BY rowid";

struct TPaths {
  std::string template_file;
  std::string database;
  std::string values;
};

TPaths PathsIn(const std::string& dir) {
  return {dir + "/template.xls", dir + "/orders.db", dir + "/values.tsv"};
}

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A report template as someone would draw it: a bold title, a bold header
// row with column widths, a number format on the first price cell, and a
// second sheet.
void WriteTemplate(const std::string& path) {
  TXLSWorkbook book;
  IXLSWorksheet* sheet = book.Worksheets()->Add();
  sheet->SetName(u"Sheet1");
  IXLSWorksheet* notes = book.Worksheets()->Add();
  notes->SetName(u"Notes");
  sheet->Cells()->Item(1, 1)->SetValue(TXLSValue(std::u16string(u"Order lines")));
  sheet->Range(u"A1", u"A1")->Font()->SetSize(14);
  sheet->Range(u"A1", u"A1")->Font()->SetBold(true);
  sheet->Cells()->Item(2, 1)->SetValue(TXLSValue(std::u16string(u"Filled from the orders query")));
  sheet->Range(u"A4", u"F4")->Font()->SetBold(true);
  sheet->Cells()->Item(4, 1)->SetValue(TXLSValue(std::u16string(u"Line")));
  sheet->Range(u"A1", u"A1")->SetColumnWidth(6);
  for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) {
    const TColumn& column = kColumns[c];
    sheet->Cells()->Item(4, c + 2)->SetValue(TXLSValue(std::u16string(column.header)));
    sheet->RangeAt(1, c + 2, 1, c + 2)->SetColumnWidth(column.width);
    velmora::TXLSCustomName* name = book.CustomNames().Add(velmora::HostToUtf16(column.name));
    std::optional<velmora::TXLSFormula> formula =
        velmora::XlsCompileFormula(column.reference, book, true);
    Check(formula.has_value(), "the reference of " + std::string(column.name) + " compiles");
    name->SetFormula(std::move(formula));
  }
  sheet->Range(u"F5", u"F5")->SetNumberFormat(u"0.00");
  notes->Cells()->Item(1, 1)->SetValue(TXLSValue(std::u16string(u"Prices without tax.")));
  Check(book.SaveAs(velmora::Utf8ToUtf16(path), velmora::kXlsFormatBiff8) == velmora::kXlsOk,
        "cannot save " + path);
}

TDbConnection& OpenConnection(TDbConnection& connection, const std::string& database) {
  connection.Settings().protocol = "sqlite-3";
  connection.Settings().database = database;
  connection.Open();
  return connection;
}

void Exec(TDbConnection& connection, std::string sql) {
  TDbQuery query(&connection);
  query.SetSql(std::move(sql));
  query.ExecSql();
}

// 10,000 order lines; the row number decides every value.
void WriteDatabase(const std::string& path) {
  std::remove(path.c_str());
  std::ofstream(path, std::ios::binary).flush();  // the driver opens an existing file
  TDbConnection connection;
  OpenConnection(connection, path);
  Exec(connection,
       "CREATE TABLE order_lines (OrderNo TEXT, Customer TEXT, Item TEXT, Qty INTEGER, "
       "UnitPrice REAL)");
  static const char* const kCustomers[] = {
      "Harbour Supplies Ltd", "Nordvik Trading", "Alder & Finch",     "Blue Mesa Foods",
      "Kestrel Works",        "Omori Electric",  "Vale Street Bakery"};
  Exec(connection, "BEGIN");
  TDbQuery insert(&connection);
  insert.SetSql("INSERT INTO order_lines VALUES (?, ?, ?, ?, ?)");
  for (int r = 0; r < kRows; ++r) {
    insert.BindText(1, "SO-" + std::to_string(100000 + r / 4));
    insert.BindText(2, kCustomers[(r * 5) % std::size(kCustomers)]);
    insert.BindText(3, "Article " + std::to_string((r * 7919) % 4001) + " rev " +
                           static_cast<char>('A' + r % 6));
    insert.BindInt(4, 1 + (r * 13) % 250);
    insert.BindDouble(5, static_cast<double>((r * 3571) % 100000 + 5) / 100.0);
    insert.ExecSql();
  }
  Exec(connection, "COMMIT");
}

// The query's result as the peer reads it: a line of column names, a line
// of kinds ("number" or "text"), then one line per row, tab-separated;
// numbers in their shortest text that reads back to the same double.
void WriteValues(const std::string& database, const std::string& path) {
  TDbConnection connection;
  OpenConnection(connection, database);
  TDbQuery query(&connection);
  query.SetSql(std::string(kSql));
  query.Open();
  std::ofstream out(path, std::ios::binary);
  std::string kinds;
  for (int f = 0; f < query.FieldCount(); ++f) {
    const std::string& name = query.Field(f).Name();
    out << (f ? "\t" : "") << name;
    kinds +=
        std::string(f ? "\t" : "") + (name == "Qty" || name == "UnitPrice" ? "number" : "text");
  }
  out << "\n" << kinds << "\n";
  for (; !query.Eof(); query.Next()) {
    for (int f = 0; f < query.FieldCount(); ++f) {
      const velmora::TDbField& field = query.Field(f);
      std::string text = field.AsText();
      if (field.Name() == "Qty" || field.Name() == "UnitPrice") {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, field.AsNumber()).ptr;
        text.assign(buffer, end);
      }
      Check(text.find_first_of("\t\n") == std::string::npos, "a value without tab or line feed");
      out << (f ? "\t" : "") << text;
    }
    out << "\n";
  }
  Check(static_cast<bool>(out.flush()), "cannot write " + path);
}

// One round, as the command runs it on its copy of the template with a
// connection the pool keeps open.
void Round(TDbConnection& connection, const TPaths& paths, const std::string& out) {
  TXLSWorkbook workbook;
  const int opened = workbook.Open(velmora::Utf8ToUtf16(paths.template_file));
  Check(opened == velmora::kXlsOk, "cannot open " + paths.template_file);
  TDbQuery query(&connection);
  query.SetSql(std::string(kSql));
  query.Open();
  velmora::FillTemplate(query, workbook, "");
  query.Close();
  const int saved = workbook.SaveAs(velmora::Utf8ToUtf16(out), workbook.FileFormat());
  Check(saved == velmora::kXlsOk, "cannot save " + out);
}

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string JsonList(const std::vector<double>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%.3f", i ? ", " : "", values[i]);
    text += buffer;
  }
  return text + "]";
}

void Rounds(const std::string& dir, int warmup, int rounds) {
  const TPaths paths = PathsIn(dir);
  const std::string out = dir + "/ours_" + std::to_string(getpid()) + ".xls";
  TDbConnection connection;
  OpenConnection(connection, paths.database);
  for (int i = 0; i < warmup; ++i) Round(connection, paths, out);
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  for (int i = 0; i < rounds; ++i) {
    const double wall = Seconds(CLOCK_MONOTONIC);
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    Round(connection, paths, out);
    cpu_ms.push_back((Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) * 1e3);
    wall_ms.push_back((Seconds(CLOCK_MONOTONIC) - wall) * 1e3);
  }
  std::remove(out.c_str());
  std::printf("{\"wall_ms\": %s, \"cpu_ms\": %s}\n", JsonList(wall_ms).c_str(),
              JsonList(cpu_ms).c_str());
}

int Usage() {
  std::fprintf(stderr,
               "usage: template_bench prepare DIR\n"
               "       template_bench rounds DIR WARMUP ROUNDS\n"
               "       template_bench once DIR OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  try {
    if (mode == "prepare" && argc == 3) {
      const TPaths paths = PathsIn(dir);
      WriteTemplate(paths.template_file);
      WriteDatabase(paths.database);
      WriteValues(paths.database, paths.values);
    } else if (mode == "rounds" && argc == 5) {
      Rounds(dir, std::stoi(argv[3]), std::stoi(argv[4]));
    } else if (mode == "once" && argc == 4) {
      const TPaths paths = PathsIn(dir);
      TDbConnection connection;
      OpenConnection(connection, paths.database);
      Round(connection, paths, argv[3]);
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "template_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
