// Whole backups against the private MariaDB server: the server writes the
// data files into folders below its secure_file_priv folder
// (VELMORA_MYSQL_FILES), velmora-rar packs them, bsdtar reads the archives.

#include "maintenance/DatabaseBackup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Metrics.h"
#include "db/DbTestSupport.h"
#include "db/driver/Query.h"
#include "db/pool/ConnectionPool.h"
#include "maintenance/RunAndWait.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF line ends exactly as written.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Only the folder's top level is listed, and the set keeps the names sorted.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// `name` with its "_YYYY_MM_DD_HH_NN_SS" stamp replaced by "_<stamp>".
std::string WithoutStamp(const std::string& name) {
  // Every stamp in the name is replaced, not only the first.
  static const std::regex stamp("_\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d");
  return std::regex_replace(name, stamp, "_<stamp>");
}

// A multiset, because names that differ only in their stamps become equal and must each still be
// counted.
std::multiset<std::string> WithoutStamps(const std::set<std::string>& names) {
  std::multiset<std::string> out;
  for (const auto& n : names) out.insert(WithoutStamp(n));
  return out;
}

class DatabaseBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::TMysqlServer::FromEnvironment();
    const char* files = std::getenv("VELMORA_MYSQL_FILES");
    // Every test is skipped without a server or a file folder; TearDown then returns early because
    // server_ is empty.
    if (!server_ || files == nullptr || *files == '\0') {
      GTEST_SKIP() << "no MariaDB server with a file folder in the environment";
    }
    // The counter and the process id give each test its own database and folder, so tests and
    // concurrent runs never collide.
    static int counter = 0;
    database_ = "velmora_backup_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // Below the folder the server may write to, so SELECT INTO OUTFILE can put files there.
    folder_ = fs::path(files) / database_;
    fs::create_directories(folder_);

    // An empty database name, because the database is only created below.
    admin_.Settings() = server_->Settings("");
    admin_.Open();
    // The orders rows hold a comma, a tilde, a backslash and a NULL to exercise the CSV escaping;
    // the backticked table name exercises identifier quoting, and the view adds a definition
    // without data.
    for (const std::string& sql : {
             "DROP DATABASE IF EXISTS " + database_,
             "CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4",
             "USE " + database_,
             // The comment checks the code page of the definition files.
             std::string("CREATE TABLE orders (id INT PRIMARY KEY, name VARCHAR(40), note TEXT)"
                         " COMMENT 'Best\xe4nde'"),
             std::string(R"(INSERT INTO orders VALUES (1, 'Anna', 'a,b~c'), (2, 'x\\y', NULL))"),
             std::string("CREATE TABLE `we``ird` (x INT)"),
             std::string("INSERT INTO `we``ird` VALUES (7)"),
             std::string("CREATE VIEW order_names AS SELECT name FROM orders"),
         }) {
      testing::Exec(admin_, sql);
    }

    // Slots 1 to 3 are used, and only slot 1 is backed up.
    settings_.database_count = 3;
    TDatabaseDescriptor& mysql = settings_.databases[1];
    mysql = {"MySQL-5",     server_->Address(), database_,
             server_->user, server_->password,  folder_.string()};
    // Never backed up: another type, and MySQL without a backup folder.
    other_folder_.emplace();
    // Slot 2's folder holds a file that must stay untouched.
    std::ofstream(other_folder_->File("keep.txt")) << "keep";
    settings_.databases[2] = {"sqlite-3", "", other_folder_->File("shop.db"),
                              "",         "", other_folder_->Path().string()};
    // A MySQL database with an empty backup folder, which the backup must skip.
    settings_.databases[3] = {"mysql-5",     server_->Address(), database_,
                              server_->user, server_->password,  ""};
    // Built after the settings are complete, since the pool is given them.
    pool_ = std::make_unique<TConnectionPool>(settings_);

    TActivityLog::TOptions log_options;
    log_options.log_path = log_dir_.File("test.log");
    log_options.ip_log_path = log_dir_.File("IP.log");
    log_options.mirror_to_stdout = false;
    log_ = std::make_unique<TActivityLog>(loop_, log_options);
    log_->Start();
  }

  void TearDown() override {
    if (!server_) return;
    if (log_) log_->Stop();
    // The pool's connections go away before the test database is dropped.
    pool_.reset();
    testing::Exec(admin_, "DROP DATABASE IF EXISTS " + database_);
    std::error_code ignored;
    // The error_code overload keeps a missing folder from throwing during teardown.
    fs::remove_all(folder_, ignored);
  }

  // Runs the backup of every database with `archiver`; the log lines
  // written meanwhile, without their stamps.
  std::vector<std::string> RunBackup(const std::string& archiver,
                                     TBackupTimer** timer_out = nullptr) {
    TBackupOptions options;
    options.archiver = archiver;
    // Every name gets a stamp of its own, one second after the last: runs
    // of one test follow each other within a second.
    options.clock = [this] { return clock_base_ + std::chrono::seconds(ticks_++); };
    timers_.push_back(std::make_unique<TBackupTimer>(settings_, *pool_, options));
    // Runs synchronously: its counters and files are checked as soon as it returns.
    timers_.back()->RunDatabases();
    if (timer_out) *timer_out = timers_.back().get();
    log_->Stop();
    std::vector<std::string> lines;
    for (const std::string& line : log_->Memo()) {
      // Cuts each line's stamp up to and including ": ".
      lines.push_back(line.substr(line.find(": ") + 2));
    }
    log_->Start();
    const std::size_t seen = seen_lines_;
    seen_lines_ = lines.size();
    return {lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()};
  }

  std::string Definition(const std::string& sql) {
    TDbQuery query(&admin_);
    query.SetSql(sql);
    query.Open();
    // Passed through DefinitionFileText so it compares directly with the .sql files the backup
    // writes.
    return DefinitionFileText(query.Field(1).AsText());
  }

  std::optional<testing::TMysqlServer> server_;
  std::string database_;
  fs::path folder_;
  std::optional<test::TTempDir> other_folder_;
  TDbConnection admin_;
  TServerSettings settings_;
  std::unique_ptr<TConnectionPool> pool_;
  test::TTempDir log_dir_;
  TMainLoop loop_;
  std::unique_ptr<TActivityLog> log_;
  std::vector<std::unique_ptr<TBackupTimer>> timers_;
  std::size_t seen_lines_ = 0;
  // Base of the test clock; ticks_ adds one second per reading, so each stamp differs from the
  // last.
  const TClockTime clock_base_ = std::chrono::system_clock::now();
  std::atomic<int> ticks_{0};
};

TEST_F(DatabaseBackupTest, TwoTablesAndAViewGiveOneArchiveOfFiveFiles) {
  TBackupTimer* timer = nullptr;
  const std::vector<std::string> lines = RunBackup(VELMORA_RAR_PROGRAM, &timer);
  EXPECT_EQ(timer->BackupsRun(), 1u);
  EXPECT_EQ(timer->BackupsFailed(), 0u);

  // The log: the statements in order, then the packing line.
  const std::string f = folder_.string();
  // The expected log has the connection line, the table list, the view's definition before the
  // tables, each table's definition and data statement, the release, and the packing line, with
  // stamps shown as <stamp>.
  std::vector<std::string> expected = {
      "Obtained connection to " + database_ + " (SessionID: DBBackup)",
      "show table status",
      "show create view `order_names`",
      "show create table `orders`",
      DataStatement(f + "/data_orders_<stamp>.csv", "orders"),
      "show create table `we``ird`",
      DataStatement(f + "/data_we`ird_<stamp>.csv", "we`ird"),
      "Released connection from " + database_ + " (SessionID: DBBackup)",
      "Packing data: rar.exe mf -m5 -ep1 -y -s -w\"" + f + "/\" -x*.rar \"" + f + "/" + database_ +
          "_<stamp>.rar\" \"" + f + "/*.*\"",
  };
  std::vector<std::string> got;
  for (const std::string& line : lines) got.push_back(WithoutStamp(line));
  EXPECT_EQ(got, expected);

  // Only the archive is left; the other databases' folders are untouched.
  const std::set<std::string> left = Names(folder_);
  // mf moves the files into the archive, so only the archive remains.
  ASSERT_EQ(WithoutStamps(left), (std::multiset<std::string>{database_ + "_<stamp>.rar"}));
  EXPECT_EQ(Names(other_folder_->Path()), (std::set<std::string>{"keep.txt"}));

  // What bsdtar takes out of the archive.
  test::TTempDir out;
  const fs::path archive = folder_ / *left.begin();
  ASSERT_EQ(
      RunAndWait("bsdtar -x -C \"" + out.Path().string() + "\" -f \"" + archive.string() + "\"")
          .exit_status,
      0);
  std::map<std::string, std::string> files;
  for (const std::string& name : Names(out.Path())) {
    files[WithoutStamp(name)] = ReadFile(out.Path() / name);
  }
  // Three definitions and two data files. The CSV shows the format: fields enclosed in ~ and
  // separated by commas, a ~ in the data preceded by a backslash, a backslash doubled, NULL as an
  // unenclosed \N, and CR LF line ends.
  const std::map<std::string, std::string> want = {
      {"definition_order_names_<stamp>.sql", Definition("show create view `order_names`")},
      {"definition_orders_<stamp>.sql", Definition("show create table `orders`")},
      {"definition_we`ird_<stamp>.sql", Definition("show create table `we``ird`")},
      {"data_orders_<stamp>.csv", "~1~,~Anna~,~a,b\\~c~\r\n~2~,~x\\\\y~,\\N\r\n"},
      {"data_we`ird_<stamp>.csv", "~7~\r\n"},
  };
  EXPECT_EQ(files, want);
  // Host code page, CR LF lines, no byte-order mark.
  const std::string& orders = files["definition_orders_<stamp>.sql"];
  EXPECT_NE(orders.find("COMMENT='Best\xe4nde'\r\n"), std::string::npos) << orders;
  // The text starts at CREATE TABLE, so no byte-order mark comes before it.
  EXPECT_EQ(orders.rfind("CREATE TABLE `orders`", 0), 0u);
}

TEST_F(DatabaseBackupTest, AnArchiverThatFailsKeepsTheDumpsForTheNextRun) {
  // A file in the folder that is not a dump, which a later archive must still take along.
  std::ofstream(folder_ / "notes.txt") << "packed with the next archive";
  const struct {
    std::string archiver;
    std::string why;
  } cases[] = {
      {"/nonexistent/velmora-rar",
       "the archiver could not be started: /nonexistent/velmora-rar: No such file or directory"},
      {"false", "the archiver ended with exit status 1"},
      {"true",
       "the archiver left no archive at " + folder_.string() + "/" + database_ + "_<stamp>.rar"},
  };
  const Metrics::TProcessCounters before = Metrics::Read();
  std::size_t dumps = 0;
  for (const auto& c : cases) {
    TBackupTimer* timer = nullptr;
    const std::vector<std::string> lines = RunBackup(c.archiver, &timer);
    EXPECT_EQ(timer->BackupsFailed(), 1u) << c.archiver;
    ASSERT_GE(lines.size(), 2u);
    // The packing line comes just before the error line that ends the run.
    EXPECT_EQ(WithoutStamp(lines.end()[-2]).rfind("Packing data: rar.exe mf -m5", 0), 0u);
    EXPECT_EQ(WithoutStamp(lines.back()), "Error: backup of " + database_ + " not packed, " +
                                              c.why + "; the dump files stay in " +
                                              folder_.string())
        << c.archiver;
    // Each failed run leaves its five dumps, so with notes.txt the folder holds dumps + 1 files,
    // for example 11 after the second run.
    dumps += 5;
    EXPECT_EQ(Names(folder_).size(), dumps + 1) << c.archiver;
  }

  // The next run that works takes all of them along.
  RunBackup(VELMORA_RAR_PROGRAM);
  const Metrics::TProcessCounters after = Metrics::Read();
  // The metrics are process-wide, so only differences count: four runs, three of them failed.
  EXPECT_EQ(after.backups_run - before.backups_run, 4u);
  EXPECT_EQ(after.backups_failed - before.backups_failed, 3u);
  const std::set<std::string> left = Names(folder_);
  ASSERT_EQ(left.size(), 1u);
  std::string listing;
  {
    test::TTempDir out;
    ASSERT_EQ(RunAndWait("sh -c \"bsdtar -t -f '" + (folder_ / *left.begin()).string() + "' > '" +
                         out.File("list") + "'\"")
                  .exit_status,
              0);
    listing = ReadFile(out.File("list"));
  }
  std::istringstream names(listing);
  std::multiset<std::string> entries;
  for (std::string name; std::getline(names, name);) entries.insert(WithoutStamp(name));
  // 15 dumps from the failed runs, 5 from the working run and notes.txt make 21 entries;
  // data_orders appears four times, once per run, told apart only by stamp.
  EXPECT_EQ(entries.size(), dumps + 5 + 1);
  EXPECT_EQ(entries.count("notes.txt"), 1u);
  EXPECT_EQ(entries.count("data_orders_<stamp>.csv"), 4u);
}

TEST_F(DatabaseBackupTest, AFailingDataStatementLeavesTheDefinitionsAndRunsNoArchiver) {
  // A folder outside the one the database server may write to.
  test::TTempDir outside;
  // The server refuses to write outside its secure_file_priv folder, so the first data statement
  // fails.
  settings_.databases[1].backup_folder = outside.Path().string();
  TBackupTimer* timer = nullptr;
  const std::vector<std::string> lines = RunBackup(VELMORA_RAR_PROGRAM, &timer);
  EXPECT_EQ(timer->BackupsFailed(), 1u);

  // The statement, then the server's message alone; the connection is
  // released and nothing is packed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(WithoutStamp(lines.end()[-3]),
            DataStatement(outside.Path().string() + "/data_orders_<stamp>.csv", "orders"));
  EXPECT_NE(lines.end()[-2].find("secure-file-priv"), std::string::npos) << lines.end()[-2];
  EXPECT_EQ(lines.back(), "Released connection from " + database_ + " (SessionID: DBBackup)");
  // Every slot is free again, so the failure still released the connection.
  EXPECT_EQ(pool_->FreeSlotCount(), TConnectionPool::kSlotCount);
  // The view and orders definitions were written before the orders data statement failed; nothing
  // of the second table follows, because the run stops there.
  EXPECT_EQ(WithoutStamps(Names(outside.Path())),
            (std::multiset<std::string>{"definition_order_names_<stamp>.sql",
                                        "definition_orders_<stamp>.sql"}));
}

}  // namespace
}  // namespace velmora
