// /getexcelfromtemplate with report templates made by other spreadsheet
// programs (tests/fixtures/templates): the filled copy must look like the
// template everywhere but in the cells the query filled, as xlrd, the raw
// records and LibreOffice show it (tests/tools/template_compare.py). Also
// templates built to hurt: damaged containers, a merge over a whole sheet,
// thousands of names.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/GatewayServer.h"
#include "support/XlsInspect.h"

namespace velmora::test {
namespace {

// Templates are read straight from the source tree. The suite copies each one into the server's
// folder for the fill, and gives the checker the original to compare against.
const fs::path kTemplates = fs::path(VELMORA_SOURCE_DIR) / "tests" / "fixtures" / "templates";

// A template file under kTemplates and the program that wrote it; the producer only appears in
// failure messages.
struct TFixture {
  const char* file;
  const char* producer;
};

// Lets googletest print a parameter as its file name instead of the struct's raw bytes.
void PrintTo(const TFixture& fixture, std::ostream* out) { *out << fixture.file; }

const TFixture kFixtures[] = {
    {"libreoffice_biff8.xls", "LibreOffice"},
    {"gnumeric_biff8.xls", "Gnumeric BIFF8"},
    {"gnumeric_biff5.xls", "Gnumeric BIFF5"},
    {"poi_biff8.xls", "Apache POI"},
    {"xlwt_biff8.xls", "xlwt"},
};

// The rows the query gives, in order; the templates' names Customer,
// Shipped, Qty, Price and Cost point at A5..E5 of "Report".
struct TSale {
  const char* customer;
  const char* shipped;
  int qty;
  double price;
  double cost;
};

// Ten rows, so a filled report uses sheet rows 5 to 14. JobPair expects the template's formulas to
// show their sums: Qty 84, Cost 2708.99, and 0.19 of that cost, about 514.71.
const TSale kSales[] = {
    {"Ann Baker", "2024-01-05", 3, 19.99, 40.5},  {"Bob Chen", "2024-01-09", 12, 4.25, 31},
    {"Cid Olsen", "2024-01-17", 7, 120, 610.25},  {"Dora Lind", "2024-02-02", 1, 999.5, 800},
    {"Eve Moreau", "2024-02-11", 25, 2.5, 37.75}, {"Finn Berg", "2024-02-20", 4, 75, 210},
    {"Gia Rossi", "2024-03-03", 9, 13.4, 88.2},   {"Hal Weber", "2024-03-14", 2, 450, 640.8},
    {"Ida Novak", "2024-03-22", 16, 8.75, 99.99}, {"Jon Smits", "2024-03-30", 5, 60, 150.5},
};

// Quotes a text for JSON, escaping only quote and backslash: a"b becomes "a\"b".
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

// The checker's job entry for `name`: the cells the fill writes with their
// values, and the formulas whose shown value must follow them.
std::string JobPair(const std::string& name, const fs::path& template_path, const fs::path& result,
                    bool filled) {
  // When filled is false, the cells object stays empty and both sums stay 0, so an empty fill
  // expects the template's formulas to show 0.
  std::string cells;
  double qty = 0;
  double cost = 0;
  if (filled) {
    for (std::size_t i = 0; i < std::size(kSales); ++i) {
      const TSale& s = kSales[i];
      // Row i of kSales goes to sheet row 5+i, which matches the names at A5..E5 and the rowid
      // order of the query.
      const std::string row = std::to_string(5 + i);
      cells += std::string(cells.empty() ? "" : ",") + "\"Report!A" + row +
               "\":" + JsonText(s.customer) + ",\"Report!B" + row + "\":" + JsonText(s.shipped) +
               ",\"Report!C" + row + "\":" + JsonNumber(s.qty) + ",\"Report!D" + row +
               "\":" + JsonNumber(s.price) + ",\"Report!E" + row + "\":" + JsonNumber(s.cost);
      qty += s.qty;
      cost += s.cost;
    }
  }
  const std::string computed = "\"Report!C22\":" + JsonNumber(qty) +
                               ",\"Report!E22\":" + JsonNumber(cost) +
                               ",\"Report!E23\":" + JsonNumber(cost * 0.19);
  // One job entry: the name, the template, the result, the cells the fill wrote, and the formula
  // cells with the values they must show, keyed like Report!C22.
  return "{\"name\":" + JsonText(name) + ",\"template\":" + JsonText(template_path.string()) +
         ",\"result\":" + JsonText(result.string()) + ",\"filled\":{" + cells + "},\"computed\":{" +
         computed + "}}";
}

// The answer a successful fill gives. &#92; is the character reference for a backslash, so the
// path reads Excel, two backslashes, then the file.
std::string PathAnswer(const std::string& file) {
  return "<return><status>200</status><filepath>Excel&#92;&#92;" + file +
         ".xls</filepath></return>";
}

// One server fills every fixture twice (the query's rows, and no rows),
// then one run of the checker compares all of them; the tests read its
// report.
class TemplateFidelityTest : public ::testing::TestWithParam<TFixture> {
 protected:
  // Runs once before the suite's tests. Instead of asserting, it records the first failure in
  // setup_error_. Every test checks that first, so a failed set-up fails each test with its
  // reason.
  static void SetUpTestSuite() {
    TGatewayOptions options;
    options.with_mysql = false;
    server_ = new TGatewayServer("fidelity", options);
    if (!server_->Started()) {
      setup_error_ = "server did not start: " + server_->Process().Stderr();
      return;
    }
    const fs::path dir = server_->Process().Dir();
    std::string rows;
    for (const TSale& s : kSales) {
      // The SQL values are built by hand; none of the names holds a quote.
      rows += std::string(rows.empty() ? "" : ",") + "('" + s.customer + "','" + s.shipped + "'," +
              std::to_string(s.qty) + "," + JsonNumber(s.price) + "," + JsonNumber(s.cost) + ")";
    }
    ExecSqlite(dir / "shop.db",
               "CREATE TABLE sales (Customer TEXT, Shipped TEXT, Qty INTEGER, Price REAL, "
               "Cost REAL); INSERT INTO sales VALUES " +
                   rows);
    if (!server_->Login("fid")) {
      setup_error_ = "login failed";
      return;
    }
    std::string pairs;
    for (const TFixture& f : kFixtures) {
      fs::copy_file(kTemplates / f.file, dir / f.file, fs::copy_options::overwrite_existing);
      const std::string stem = fs::path(f.file).stem().string();
      // Each template is filled twice. ORDER BY rowid keeps the kSales order; WHERE 0 gives the
      // columns with no rows.
      for (bool filled : {true, false}) {
        const std::string out = stem + (filled ? "_filled" : "_empty");
        const THttpAnswer answer = server_->Post(
            "/getexcelfromtemplate",
            {{"session", "fid"},
             {"database", "shop"},
             {"templatefilename", f.file},
             {"filename", out},
             {"sql", std::string("SELECT Customer, Shipped, Qty, Price, Cost FROM sales") +
                         (filled ? " ORDER BY rowid" : " WHERE 0")}});
        answers_[out] = answer.body;
        // Every answer is kept for its test to compare. Only fills with the expected answer get a
        // checker job, so a failed fill is reported by its own test rather than by the checker.
        if (answer.body != PathAnswer(out)) continue;
        pairs += std::string(pairs.empty() ? "" : ",") +
                 JobPair(out, kTemplates / f.file, dir / "Excel" / (out + ".xls"), filled);
      }
    }
    // One checker run compares all pairs, and its JSON report is parsed into report_.
    server_->Process().WriteFile("job.json", "{\"pairs\":[" + pairs + "]}");
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/tools/template_compare.py";
    const inspect::TProcessResult run =
        inspect::RunProcess({inspect::kSystemPython, script, (dir / "job.json").string()});
    // On failure the message joins the exit code, the checker's stderr and whatever ParseJson left
    // in setup_error_.
    if (run.exit_code != 0 || !inspect::ParseJson(run.out, &report_, &setup_error_)) {
      setup_error_ = "template_compare.py failed (" + std::to_string(run.exit_code) +
                     "): " + run.err + setup_error_;
    }
  }

  // Deletes the shared server once the suite's last test has run.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The fill of the current fixture, answered and compared.
  void Check(const std::string& suffix) {
    ASSERT_EQ(setup_error_, "");
    const std::string out = fs::path(GetParam().file).stem().string() + suffix;
    ASSERT_EQ(answers_[out], PathAnswer(out)) << GetParam().producer;
    // The report holds a pair only for fills that got a job; any other name reads as null.
    const inspect::TJsonValue& pair = report_["pairs"][out];
    ASSERT_FALSE(pair.IsNull()) << "no report for " << out;
    EXPECT_TRUE(pair["ok"].boolean) << GetParam().producer << " template " << GetParam().file
                                    << ", " << pair["count"].AsInt() << " visible difference(s):\n"
                                    << pair["text"].text << pair["error"].text;
  }

  // Shared by all tests of the suite and filled by SetUpTestSuite.
  static inline TGatewayServer* server_ = nullptr;
  static inline std::string setup_error_;
  static inline std::map<std::string, std::string> answers_;
  static inline inspect::TJsonValue report_;
};

TEST_P(TemplateFidelityTest, FilledReportLooksLikeTheTemplate) { Check("_filled"); }

TEST_P(TemplateFidelityTest, NoRowsGiveTheTemplateBackUnchanged) { Check("_empty"); }

INSTANTIATE_TEST_SUITE_P(Producers, TemplateFidelityTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<TFixture>& info) {
                           // Test names take the file's stem, such as poi_biff8, which has only
                           // the letters, digits and underscores googletest names allow.
                           return fs::path(info.param.file).stem().string();
                         });

// Templates built to hurt: each gets an error answer or a success within a
// bounded time, and the server fills a good template afterwards.
TEST(TemplateFidelityHostileTest, DamagedOrOversizedTemplatesAreBounded) {
  TGatewayOptions options;
  options.with_mysql = false;
  TGatewayServer server("fidelity_hostile", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  const fs::path dir = server.Process().Dir();
  ExecSqlite(dir / "shop.db",
             "CREATE TABLE sales (Customer TEXT, Qty INTEGER);"
             "INSERT INTO sales VALUES ('Ann', 3), ('Bob', 4)");
  ASSERT_TRUE(server.Login("hostile"));

  const std::vector<std::uint8_t> good =
      inspect::ReadWholeFile((kTemplates / "poi_biff8.xls").string());
  // Over 4096 bytes, so the halved copy, the 512-byte cut and the garbled copy all differ from the
  // good file.
  ASSERT_GT(good.size(), 4096u);
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> garbled = good;
  // The first 512 bytes, the compound file header, are kept; XOR with 0x5A changes every 7th byte
  // after them.
  for (std::size_t at = 512; at < garbled.size(); at += 7) garbled[at] ^= 0x5A;
  std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 512);
  inspect::WriteWholeFile((dir / "truncated.xls").string(), truncated);
  inspect::WriteWholeFile((dir / "garbled.xls").string(), garbled);
  inspect::WriteWholeFile((dir / "header_only.xls").string(), header_only);
  fs::copy_file(kTemplates / "hostile_merge.xls", dir / "hostile_merge.xls");
  fs::copy_file(kTemplates / "hostile_names.xls", dir / "hostile_names.xls");
  fs::copy_file(kTemplates / "poi_biff8.xls", dir / "good.xls");

  struct TCase {
    const char* templ;
    const char* what;
  };
  const TCase cases[] = {
      {"truncated.xls", "the first half of a workbook"},
      {"garbled.xls", "every 7th byte after the header changed"},
      {"header_only.xls", "a compound file header and nothing else"},
      {"hostile_merge.xls", "a merge A1:IV65536 on a formatted cell"},
      {"hostile_names.xls", "5,001 defined names"},
  };
  int n = 0;
  // Each call sends one fill on its own thread, under a new output name (out1, out2, ...), so the
  // wait for it can end after 60 s. It returns whether the answer came in time, the seconds taken,
  // the future and the name.
  const auto fill = [&](const char* templ) {
    const std::string out = "out" + std::to_string(++n);
    const auto start = std::chrono::steady_clock::now();
    // templ and out are captured by value; the server is captured by reference and outlives every
    // call.
    std::future<THttpAnswer> answer = std::async(std::launch::async, [&server, templ, out] {
      return server.Post("/getexcelfromtemplate", {{"session", "hostile"},
                                                   {"database", "shop"},
                                                   {"templatefilename", templ},
                                                   {"filename", out},
                                                   {"sql", "SELECT Customer, Qty FROM sales"}});
    });
    // 60 s bounds the wait. The 20 s limit below only fails an expectation and lets the loop go
    // on.
    const bool in_time = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::make_tuple(in_time, seconds, std::move(answer), out);
  };
  for (const TCase& c : cases) {
    auto [in_time, seconds, answer, out] = fill(c.templ);
    // A future from std::async blocks in its destructor until its task ends. A request still
    // running must therefore be ended by stopping the server before the assertion leaves the test.
    if (!in_time) server.Process().Stop();  // ends the request the future waits for
    ASSERT_TRUE(in_time) << c.what << ": no answer within 60 s";
    const std::string body = answer.get().body;
    const bool success = body == PathAnswer(out);
    // Any answer that begins with a status-400 error counts as a refusal.
    const bool error = body.rfind("<return><status>400</status><error>", 0) == 0;
    EXPECT_TRUE(success || error) << c.what << ": " << body;
    EXPECT_LT(seconds, 20.0) << c.what;
    if (success) {
      // A success is a workbook that olefile and xlrd take (xlrd without
      // walking every cell: the merge spans 16 million of them).
      const std::string file = (dir / "Excel" / (out + ".xls")).string();
      const inspect::TXlsInspection container = inspect::RunXlsInspect(file, true);
      EXPECT_TRUE(container.ok) << c.what << ": " << container.error;
      const inspect::TProcessResult read =
          inspect::RunPython("import sys, xlrd\nxlrd.open_workbook(sys.argv[1])", {file});
      EXPECT_EQ(read.exit_code, 0) << c.what << ": " << read.err;
    }
    // The server still fills a good template.
    auto [good_in_time, good_seconds, good_answer, good_out] = fill("good.xls");
    if (!good_in_time) server.Process().Stop();
    ASSERT_TRUE(good_in_time) << "after " << c.what;
    EXPECT_EQ(good_answer.get().body, PathAnswer(good_out)) << "after " << c.what;
  }
}

}  // namespace
}  // namespace velmora::test
