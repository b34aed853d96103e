// /importexcel over the wire: workbooks uploaded in multipart bodies (our
// own client, curl -F and a browser's FormData), the rows answered, the stored upload, the
// transport form, refusals, hostile bodies and workbooks, and workbooks of
// other producers compared with what xlrd reads from them
// (tests/tools/import_reference.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/GatewayServer.h"
#include "support/XlsInspect.h"
#include "text/Tools.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora::test {
namespace {

const std::string kBoundary = "----VelmoraForm7MA4YWxkTrZu0gW";
const fs::path kSource = VELMORA_SOURCE_DIR;

std::string MultipartBody(const std::string& file,
                          const std::string& part_type = "application/octet-stream") {
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"book.xls\"\r\n"
         "Content-Type: " +
         part_type + "\r\n\r\n" + file + "\r\n--" + kBoundary + "--\r\n";
}

std::string WorkbookBytes(TXLSWorkbook& book) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(XlsWriteBytes(book, kXlsFormatBiff8, &bytes), kXlsOk);
  return std::string(bytes.begin(), bytes.end());
}

// What tests/tools/import_reference.py answers for a file.
std::string ReferenceListData(const fs::path& file) {
  const inspect::TProcessResult run =
      inspect::RunProcess({inspect::kSystemPython,
                           (kSource / "tests/tools/import_reference.py").string(), file.string()});
  EXPECT_EQ(run.exit_code, 0) << file << ": " << run.err;
  return run.out;
}

// Every path below `folder`, relative to it.
std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(fs::relative(entry.path(), folder).string());
  }
  return paths;
}

// The sheet of the answer below: the Part's own examples side by side.
std::string ExampleWorkbook() {
  TXLSWorkbook book;
  IXLSWorksheet* sheet = book.Worksheets()->Add();
  book.Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"not the first sheet");
  const auto put = [&](int row, int column, const TXLSValue& value) {
    sheet->AssignCell(sheet->GetOrCreateCell(row - 1, column - 1), value);
  };
  const char16_t* headers[] = {u"id", nullptr, u"name", u"price", u"when", u"stamp"};
  for (int c = 1; c <= 6; ++c) {
    if (headers[c - 1] != nullptr) put(1, c, headers[c - 1]);
  }
  put(1, 7, 2009);
  put(1, 8, u"a<b");
  sheet->SetNumberFormat(0, 4, kXlsMaxRows - 1, 4, u"M/D/YY");  // column E
  put(2, 1, 1);
  put(2, 3, u"Widget");
  put(2, 4, 9.5);
  put(2, 5, XlsDateFromParts(2009, 9, 25));
  put(2, 6, XlsDateFromParts(2009, 9, 25, 14, 5, 0));
  sheet->SetNumberFormat(1, 5, 1, 5, u"M/D/YY h:mm");
  put(2, 7, u"x<y");
  put(2, 8, true);
  put(3, 3, 3);       // a number in column 3 alone keeps the data going
  put(3, 6, u"n/a");  // a text under a date format
  sheet->SetNumberFormat(2, 5, 2, 5, u"M/D/YY");
  put(4, 7, u"beyond");  // columns 1 to 5 empty: the data ends here
  put(5, 1, u"never read");
  return WorkbookBytes(book);
}

const std::string kExampleAnswer =
    "<ListData>\r\n"
    "<Record>\r\n<id>1</id>\r\n<></>\r\n<name>Widget</name>\r\n<price>9.5</price>\r\n"
    "<when>2009-09-25</when>\r\n<stamp>2009-09-25</stamp>\r\n<2009>x&#60;y</2009>\r\n"
    "<a<b>True</a<b>\r\n</Record>\r\n"
    "<Record>\r\n<id></id>\r\n<></>\r\n<name>3</name>\r\n<price></price>\r\n"
    "<when>1899-12-30</when>\r\n<stamp></stamp>\r\n<2009></2009>\r\n<a<b></a<b>\r\n</Record>\r\n"
    "</ListData>\r\n";

class ImportExcelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TGatewayOptions options;
    options.with_mysql = false;
    server_ = std::make_unique<TGatewayServer>("import", options);
    ASSERT_TRUE(server_->Started()) << server_->Process().Stderr();
    ASSERT_TRUE(server_->Login("imp"));
  }

  THttpAnswer Import(const std::string& body, const std::string& query,
                     const std::string& content_type = "multipart/form-data; boundary=" +
                                                       kBoundary) {
    return Request(server_->Port(), "POST", "/importexcel?" + query, body, content_type);
  }
  THttpAnswer ImportFile(const std::string& file, const std::string& query = "session=imp&id=7") {
    return Import(MultipartBody(file), query);
  }

  fs::path Dir() const { return server_->Process().Dir(); }
  fs::path ImportFolder() const { return Dir() / "Excel" / "Import"; }

  std::unique_ptr<TGatewayServer> server_;
};

TEST_F(ImportExcelTest, AnswersTheFirstSheetsRowsAndKeepsTheUpload) {
  const std::string file = ExampleWorkbook();
  const THttpAnswer answer = ImportFile(file);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kExampleAnswer);
  // The stored upload holds the file's bytes, under its own name only.
  const fs::path stored = ImportFolder() / "imp_7.xls";
  EXPECT_EQ(ReadWholeFile(stored), file);
  EXPECT_EQ(Tree(ImportFolder()), std::set<std::string>{"imp_7.xls"});
  // xlrd reads the stored file to the same rows.
  EXPECT_EQ(ReferenceListData(stored), kExampleAnswer);
  EXPECT_TRUE(server_->Process().WaitForOutput("Field count: 8", 10));
  EXPECT_TRUE(LogHasInOrder(server_->Process().Log(),
                            {"File name: Excel\\Import\\imp_7.xls", "Field count: 8"}));

  // A real multipart client gives the same answer.
  const fs::path upload = Dir() / "upload.xls";
  server_->Process().WriteFile("upload.xls", file);
  const inspect::TProcessResult curl = inspect::RunProcess(
      {"/usr/bin/curl", "-s", "-F", "file=@" + upload.string() + ";type=application/octet-stream",
       "http://127.0.0.1:" + std::to_string(server_->Port()) + "/importexcel?session=imp&id=8"});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, kExampleAnswer);
  // And a browser's: fetch with a FormData part typed application/octet-stream,
  // as the demo front end sends it, run by node.
  if (fs::exists("/usr/bin/node")) {
    const inspect::TProcessResult node = inspect::RunProcess(
        {"/usr/bin/node", "-e", R"(
const form = new FormData();
const bytes = require("fs").readFileSync(process.argv[1]);
form.append("file", new Blob([bytes], {type: "application/octet-stream"}), "upload.xls");
fetch(process.argv[2], {method: "POST", body: form})
    .then(answer => answer.text()).then(text => process.stdout.write(text));
)",
         upload.string(),
         "http://127.0.0.1:" + std::to_string(server_->Port()) + "/importexcel?session=imp&id=10"});
    EXPECT_EQ(node.exit_code, 0) << node.err;
    EXPECT_EQ(node.out, kExampleAnswer);
  }

  // In the transport form when asked, and the same rows.
  const THttpAnswer encoded = ImportFile(file, "session=imp&id=9&compress=yes&encrypt=yes");
  EXPECT_EQ(FrontEndDecode(encoded.body, true, true), kExampleAnswer);
}

TEST_F(ImportExcelTest, HeaderOnlyAndReplacedUploads) {
  TXLSWorkbook header_only;
  header_only.Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"id");
  const std::string first = WorkbookBytes(header_only);
  EXPECT_EQ(ImportFile(first, "session=imp&id=5").body, "<ListData>\r\n</ListData>\r\n");
  EXPECT_EQ(ReadWholeFile(ImportFolder() / "imp_5.xls"), first);

  // The same session and "id" again: the stored file is replaced.
  const std::string second = ExampleWorkbook();
  EXPECT_EQ(ImportFile(second, "session=imp&id=5").body, kExampleAnswer);
  EXPECT_EQ(ReadWholeFile(ImportFolder() / "imp_5.xls"), second);
  EXPECT_EQ(Tree(ImportFolder()), std::set<std::string>{"imp_5.xls"});
}

// Imports of one stored name at the same time each read their own upload,
// and the name is left holding one of them whole.
TEST_F(ImportExcelTest, ConcurrentImportsOfOneNameReadTheirOwnFile) {
  TXLSWorkbook small;
  IXLSWorksheet* sheet = small.Worksheets()->Add();
  sheet->Cells()->Item(1, 1)->SetValue(u"only");
  sheet->Cells()->Item(2, 1)->SetValue(u"row");
  const std::string files[] = {ExampleWorkbook(), WorkbookBytes(small)};
  const std::string answers[] = {kExampleAnswer,
                                 "<ListData>\r\n<Record>\r\n<only>row</only>\r\n</Record>\r\n"
                                 "</ListData>\r\n"};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        const int which = (t + round) % 2;
        if (ImportFile(files[which], "session=imp&id=same").body != answers[which]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::string kept = ReadWholeFile(ImportFolder() / "imp_same.xls");
  EXPECT_TRUE(kept == files[0] || kept == files[1]);
  EXPECT_EQ(Tree(ImportFolder()), std::set<std::string>{"imp_same.xls"});
}

TEST_F(ImportExcelTest, SessionOutsideTheListIsRefused) {
  const THttpAnswer answer = ImportFile(ExampleWorkbook(), "session=stranger&id=1&compress=yes");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(FrontEndDecode(answer.body, true, false),
            "<return><status>400</status><error>Error: User not logged in!</error></return>");
  EXPECT_TRUE(server_->Process().WaitForOutput("User not logged in (SessionID: stranger)", 10));
  EXPECT_FALSE(fs::exists(Dir() / "Excel" / "Import" / "stranger_1.xls"));
}

// Whatever the session id and "id" hold, the upload is stored as one new
// file in Excel/Import and nowhere else.
TEST_F(ImportExcelTest, StoredNameStaysOneFileInTheImportFolder) {
  const std::string file = ExampleWorkbook();
  // Logins take session ids of letters, digits and "_" only (they name the
  // pooled connection); "id" is free text.
  const std::pair<std::string, std::string> cases[] = {
      {"imp", "../../escape"},
      {"imp", "..\\..\\x"},
      {"imp", "C:\\x:y"},
      {"imp", "/etc/passwd"},
      {"imp", ".."},
      {"imp", "."},
      {"imp", "caf\xE9\x01\x7F*?"},
      {"imp", std::string(400, '/')},
      {std::string(300, 'L'), "1"},
  };
  ASSERT_EQ(ImportFile(file).body, kExampleAnswer);  // makes the folders
  std::set<std::string> stored{"imp_7.xls"};
  for (const auto& [session, id] : cases) {
    SCOPED_TRACE(session.substr(0, 20) + " " + id.substr(0, 20));
    ASSERT_TRUE(server_->Login(session));
    const std::set<std::string> before = Tree(Dir());
    const THttpAnswer answer =
        ImportFile(file, "session=" + PercentEncode(session) + "&id=" + PercentEncode(id));
    EXPECT_EQ(answer.body, kExampleAnswer);
    std::vector<std::string> added;
    for (const std::string& path : Tree(Dir())) {
      if (!before.count(path)) added.push_back(path);
    }
    ASSERT_EQ(added.size(), 1u) << (added.empty() ? "" : added[0]);
    const fs::path path(added[0]);
    EXPECT_EQ(path.parent_path(), fs::path("Excel") / "Import");
    EXPECT_EQ(path.extension(), ".xls");
    EXPECT_LE(path.filename().string().size(), 255u);
    EXPECT_EQ(ReadWholeFile(Dir() / path), file);
    stored.insert(path.filename().string());
  }
  EXPECT_EQ(stored.size(), std::size(cases) + 1) << "each pair of values has a name of its own";
}

// Bodies without a file part and files that are no readable workbook end
// the command through the dispatcher's answer; the server goes on.
TEST_F(ImportExcelTest, HostileBodiesAndWorkbooks) {
  const std::string good = ExampleWorkbook();
  // A bare workbook stream: globals BOF and EOF, and no sheet.
  const std::string no_sheets(
      "\x09\x08\x10\x00\x00\x06\x05\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x0A\x00\x00\x00",
      24);
  // A workbook stream with FILEPASS (RC4) after its globals BOF.
  std::string encrypted;
  {
    TXLSWorkbook book;
    book.Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"id");
    std::vector<std::uint8_t> stream;
    XlsBuildStream(book, kXlsFormatBiff8, &stream);
    encrypted.assign(stream.begin(), stream.end());
    std::string filepass("\x2F\x00\x36\x00\x01\x00\x01\x00\x01\x00", 10);
    filepass.append(48, '\x11');
    encrypted.insert(20, filepass);
  }
  std::mt19937 generator(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(generator());

  const std::string stored = "Excel\\Import\\imp_3.xls";
  const std::string unreadable = "Cannot read " + stored + " as a workbook: ";
  const std::string multipart = "multipart/form-data; boundary=" + kBoundary;
  struct TCase {
    const char* what;
    std::string body;
    std::string content_type;
    std::string answer_prefix;  // of the catch-all message
    bool stored_empty;          // else the file part's bytes are stored
  };
  const TCase cases[] = {
      {"part of another type", MultipartBody(good, "image/png"), multipart, "Stream read error",
       true},
      {"boundary in quotes", MultipartBody(good),
       "multipart/form-data; boundary=\"" + kBoundary + "\"", "Stream read error", true},
      {"no boundary", MultipartBody(good), "multipart/form-data", "Stream read error", true},
      {"body ends inside the part",
       MultipartBody(good).substr(0, MultipartBody(good).size() - kBoundary.size() - 10), multipart,
       "Stream read error", true},
      {"empty file", MultipartBody(""), multipart,
       unreadable + "not an .xls workbook, or a damaged compound file", true},
      {"noise", MultipartBody(noise), multipart, unreadable, false},
      {"first half of a workbook", MultipartBody(good.substr(0, good.size() / 2)), multipart,
       unreadable, false},
      {"encrypted", MultipartBody(encrypted), multipart,
       unreadable + "unsupported, encrypted or malformed workbook", false},
      {"no sheets", MultipartBody(no_sheets), multipart, "The workbook " + stored + " has no sheet",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const THttpAnswer answer = Import(c.body, "session=imp&id=3", c.content_type);
    EXPECT_EQ(answer.status, 200);
    const std::string prefix = "<return><status>404</status><error>Error: ";
    EXPECT_EQ(answer.body.substr(0, prefix.size() + XmlEscape(c.answer_prefix).size()),
              prefix + XmlEscape(c.answer_prefix))
        << answer.body;
    const std::string kept = ReadWholeFile(ImportFolder() / "imp_3.xls");
    if (c.stored_empty) {
      EXPECT_EQ(kept, "");
    } else {
      const std::size_t start = c.body.find("\r\n\r\n") + 4;
      EXPECT_EQ(kept, c.body.substr(start, c.body.size() - start - kBoundary.size() - 8));
    }
    EXPECT_EQ(Tree(ImportFolder()), std::set<std::string>{"imp_3.xls"}) << "no temporary file";
  }
  EXPECT_EQ(ImportFile(good).body, kExampleAnswer);
}

// Workbooks of other producers (LibreOffice, Gnumeric BIFF5 and BIFF8, Apache
// POI, xlwt) and a large generated one answer what xlrd reads from them.
TEST_F(ImportExcelTest, WorkbooksOfOtherProducersMatchXlrd) {
  std::vector<fs::path> files;
  for (const char* folder : {"tests/fixtures/workbook", "tests/fixtures/templates"}) {
    for (const auto& entry : fs::directory_iterator(kSource / folder)) {
      if (entry.path().extension() == ".xls") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);
  {
    // 20,000 rows of 10 columns (more than a megabyte): texts, numbers,
    // dates, booleans and gaps.
    TXLSWorkbook book;
    IXLSWorksheet* sheet = book.Worksheets()->Add();
    for (int c = 0; c < 10; ++c) {
      sheet->SetCellText(sheet->GetOrCreateCell(0, c), u"col" + std::u16string(1, u'A' + c));
    }
    sheet->SetNumberFormat(0, 3, kXlsMaxRows - 1, 3, u"YYYY-MM-DD");
    for (int r = 1; r <= 20000; ++r) {
      sheet->AssignCell(sheet->GetOrCreateCell(r, 0), r);
      sheet->SetCellText(sheet->GetOrCreateCell(r, 1), u"name " + std::u16string(r % 7, u'x'));
      sheet->AssignCell(sheet->GetOrCreateCell(r, 2), r * 0.25 - 1000);
      sheet->AssignCell(sheet->GetOrCreateCell(r, 3), 40000.0 + r % 900);
      if (r % 3) sheet->AssignCell(sheet->GetOrCreateCell(r, 5), r % 2 == 0);
      for (int c = 6; c < 10; ++c) sheet->AssignCell(sheet->GetOrCreateCell(r, c), r * c / 7.0);
    }
    server_->Process().WriteFile("large.xls", WorkbookBytes(book));
    files.push_back(Dir() / "large.xls");
  }
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string bytes = ReadWholeFile(file);
    const THttpAnswer answer = ImportFile(bytes);
    EXPECT_EQ(answer.status, 200);
    const std::string expected = ReferenceListData(file);
    EXPECT_EQ(answer.body.size(), expected.size());
    EXPECT_TRUE(answer.body == expected) << answer.body.substr(0, 2000) << "\n---\n"
                                         << expected.substr(0, 2000);
  }
}

// The fuzz corpus: every file answers rows or the dispatcher's answer, and
// the server keeps serving.
TEST_F(ImportExcelTest, FuzzCorpusNeverStopsTheServer) {
  int count = 0;
  for (const char* folder : {"fuzz/corpus/xls", "fuzz/corpus/cfb"}) {
    for (const auto& entry : fs::directory_iterator(kSource / folder)) {
      SCOPED_TRACE(entry.path().filename().string());
      const THttpAnswer answer = ImportFile(ReadWholeFile(entry.path()));
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.body.starts_with("<ListData>\r\n") ||
                  answer.body.starts_with("<return><status>404</status><error>Error: "))
          << answer.body.substr(0, 300);
      ++count;
    }
  }
  EXPECT_GT(count, 5);
  EXPECT_EQ(ImportFile(ExampleWorkbook()).body, kExampleAnswer);
}

}  // namespace
}  // namespace velmora::test
