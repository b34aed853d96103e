/*
 * Checks the backup schedule and its helpers: parsing times of day, the window around the backup
 * time, when a backup is due, local-time stamps, Windows-style command-line splitting, starting
 * children with RunAndWait, program lookup, and the SQL and file text the database backup builds.
 * BackupTimerTest drives a TBackupTimer through a clock the test sets, so each tick happens at a
 * chosen moment. Since its settings name no database, a run shows only as a change of
 * LastBackupTime. Times of day are milliseconds since local midnight.
 */
#include "maintenance/BackupSchedule.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/pool/ConnectionPool.h"
#include "maintenance/DatabaseBackup.h"
#include "maintenance/RunAndWait.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

// Milliseconds, the unit ParseTimeOfDay, InBackupWindow and TimeOfDayMs use.
constexpr int kHour = 3600 * 1000;
constexpr int kMinute = 60 * 1000;
constexpr int kSecond = 1000;

// The moment of a local date and time.
TClockTime LocalMoment(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies, so the result matches the
  // local wall-clock time.
  t.tm_isdst = -1;
  // Milliseconds are added afterwards because tm holds nothing finer than seconds.
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

TEST(BackupSchedule, TimesOfDay) {
  const struct {
    const char* text;
    std::optional<int> ms;
  } cases[] = {
      {"02:00", 2 * kHour},
      {"2:00", 2 * kHour},
      {"00:00:00", 0},
      {"23:59:59", 23 * kHour + 59 * kMinute + 59 * kSecond},
      {"14:05:09", 14 * kHour + 5 * kMinute + 9 * kSecond},
      {"", std::nullopt},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"12:00:60", std::nullopt},
      {"2:0", std::nullopt},
      {"02:00:", std::nullopt},
      {" 02:00", std::nullopt},
      {"02:00 ", std::nullopt},
      {"2 AM", std::nullopt},
      {"020:00", std::nullopt},
  };
  // A valid time is one or two hour digits, two minute digits and optionally two second digits,
  // with hours below 24 and minutes and seconds below 60. Spaces, a third hour digit, one-digit
  // minutes, a trailing colon and words all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ParseTimeOfDay(c.text), c.ms) << '"' << c.text << '"';
  // The text is wrapped in doubled single quotes, so empty text shows as four quotes.
  EXPECT_EQ(InvalidTimeMessage("25:00"), "''25:00'' is not a valid time");
  EXPECT_EQ(InvalidTimeMessage(""), "'''' is not a valid time");
}

TEST(BackupSchedule, WindowOf43SecondsAroundTheBackupTimeWithoutWrapping) {
  const int two = 2 * kHour;
  const int last = 24 * kHour - kSecond;  // 23:59:59
  const struct {
    int now, backup;
    bool inside;
  } cases[] = {
      {two - 43'200, two, true},  // 01:59:16.800
      {two - 43'201, two, false},
      {two + 43'200, two, true},  // 02:00:43.200
      {two + 43'201, two, false},
      {two, two, true},
      {0, 0, true},
      {43'200, 0, true},
      {43'201, 0, false},
      {24 * kHour - 10 * kSecond, 0, false},  // 23:59:50 is not before midnight's window
      {10 * kSecond, last, false},            // 00:00:10 is not after 23:59:59's
      {last - 43'200, last, true},
  };
  // The window reaches 43'200 ms to each side, ends included: for 02:00 it spans 01:59:16.800 to
  // 02:00:43.200. It never wraps across midnight, so 23:59:50 misses a midnight backup and
  // 00:00:10 misses one at 23:59:59.
  for (const auto& c : cases) {
    EXPECT_EQ(InBackupWindow(c.now, c.backup), c.inside) << c.now << " " << c.backup;
  }
}

TEST(BackupSchedule, DueOncePerTwelveHoursAndStampsInLocalTime) {
  const TClockTime now = LocalMoment(2026, 12, 17, 2, 0, 7);
  // Milliseconds are kept: 02:00:07.250 gives 7'207'250.
  EXPECT_EQ(TimeOfDayMs(now), 2 * kHour + 7 * kSecond);
  EXPECT_EQ(TimeOfDayMs(now + std::chrono::milliseconds(250)), 2 * kHour + 7 * kSecond + 250);
  // Local time, each field zero-padded and joined by underscores.
  EXPECT_EQ(BackupStamp(now), "2026_12_17_02_00_07");
  EXPECT_EQ(BackupStamp(LocalMoment(2009, 9, 25, 14, 5, 3)), "2009_09_25_14_05_03");

  // 02:00:07 lies 7 s after the backup time, inside the window. A backup is due only when the last
  // one is more than 12 hours old, so 12 h 1 s is due and exactly 12 h is not.
  EXPECT_TRUE(BackupDue(now, 2 * kHour, now - std::chrono::hours(24)));
  EXPECT_TRUE(BackupDue(now, 2 * kHour, now - std::chrono::hours(12) - std::chrono::seconds(1)));
  EXPECT_FALSE(BackupDue(now, 2 * kHour, now - std::chrono::hours(12)));
  // With the backup at 03:00, 02:00:07 is outside the window, so nothing runs however old the last
  // backup is.
  EXPECT_FALSE(BackupDue(now, 3 * kHour, now - std::chrono::hours(24)));
}

TEST(RunAndWait, CommandLinesSplitAsAWindowsProgramDoes) {
  using Args = std::vector<std::string>;
  const struct {
    const char* line;
    Args args;
  } cases[] = {
      {R"(velmora-rar mf -ep1 -y -s -w"/srv/backup/" "/srv/backup/shop_2026.rar" -x*.rar "/srv/backup/*.*")",
       {"velmora-rar", "mf", "-ep1", "-y", "-s", "-w/srv/backup/", "/srv/backup/shop_2026.rar",
        "-x*.rar", "/srv/backup/*.*"}},
      // The program name takes no escapes.
      {R"("C:\Program Files\rar.exe" a)", {R"(C:\Program Files\rar.exe)", "a"}},
      {R"(C:\x\"y z)", {R"(C:\x\"y)", "z"}},
      // Backslashes before a quote: halved; an odd one escapes the quote.
      {R"(p a\\\"b "a\\" b a\b c\\d)", {"p", R"(a\"b)", R"(a\)", "b", R"(a\b)", R"(c\\d)"}},
      {R"(p "a""b" "" x"y z"w)", {"p", R"(a"b)", "", "xy zw"}},
      {"  p \t a\tb  ", {"p", "a", "b"}},
      {R"(p "open quote runs to the end)", {"p", "open quote runs to the end"}},
      {"", {}},
  };
  // Whitespace separates arguments and quotes group them; a doubled quote inside quotes is one
  // literal quote, an unclosed quote runs to the end, and empty input gives no arguments.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(RunAndWait, ExitStatusNewProcessGroupAndNoInheritedDescriptors) {
  test::TTempDir dir;
  const std::string out = dir.File("out");
  // A descriptor this process leaves open across exec must still not reach
  // the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The child lists its open descriptors, appends its process group id and exits with 3, which
  // must come back as exit_status.
  const TRunResult run = RunAndWait("sh -c \"ls /proc/self/fd > '" + out +
                                    "'; ps -o pgid= -p $$ >> '" + out + "'; exit 3\"");
  ::close(leaked);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_status, 3);
  std::ifstream in(out);
  std::set<std::string> fds;
  std::string word;
  std::vector<std::string> words;
  while (in >> word) words.push_back(word);
  ASSERT_FALSE(words.empty());
  // The last word is the group id; the words before it are descriptor numbers.
  const std::string group = words.back();
  words.pop_back();
  // 0, 1, 2, and the folder ls reads.
  EXPECT_EQ(words, (std::vector<std::string>{"0", "1", "2", "3"}));
  // A group other than the test's shows the child was put in a process group of its own.
  EXPECT_NE(group, std::to_string(::getpgrp()));

  // A program that cannot be found counts as not started, and the error names it.
  const TRunResult missing = RunAndWait("no-such-program-here -x");
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("no-such-program-here"), std::string::npos);
  // Blanks split to no arguments, so nothing starts.
  EXPECT_FALSE(RunAndWait("   ").started);
}

TEST(RunAndWait, ProgramFoldersAreSearchedBeforePathButNeverTheCurrentFolder) {
  test::TTempDir dir;
  const std::string tool = dir.File("velmora-test-tool");
  std::ofstream(tool) << "#!/bin/sh\nexit 7\n";
  ::chmod(tool.c_str(), 0755);
  // The given folders are searched first, and the full path comes back.
  EXPECT_EQ(FindProgram("velmora-test-tool", {dir.Path().string()}), tool);
  // Without them the tool is not found, since its temporary folder is not on PATH.
  EXPECT_EQ(FindProgram("velmora-test-tool"), "");
  EXPECT_EQ(RunAndWait("velmora-test-tool", {dir.Path().string()}).exit_status, 7);
  // A name containing a slash comes back unchanged, without any search.
  EXPECT_EQ(FindProgram("./anything"), "./anything");
  // A plain name falls back to PATH.
  EXPECT_NE(FindProgram("sh"), "");
}

TEST(DatabaseBackup, StatementsAndDefinitionText) {
  EXPECT_EQ(DataStatement("/srv/backup/data_orders_2026_12_17_02_00_07.csv", "orders"),
            "select * into outfile \"/srv/backup/data_orders_2026_12_17_02_00_07.csv\"   fields"
            "     terminated by \",\"     enclosed by \"~\"   lines     terminated by \"\\r\\n\" "
            "from `orders`");
  // Backslashes doubled and quotes escaped in the file name; backticks
  // doubled in the table name.
  EXPECT_EQ(DataStatement(R"(/b\a"x.csv)", "we`ird"),
            "select * into outfile \"/b\\\\a\\\"x.csv\"   fields     terminated by \",\"     "
            "enclosed by \"~\"   lines     terminated by \"\\r\\n\" from `we``ird`");
  // Each backtick is doubled, so two become four, and the result is wrapped in backticks.
  EXPECT_EQ(QuoteIdentifier("a``b"), "`a````b`");

  const struct {
    const char* text;
    const char* file;
  } cases[] = {
      {"CREATE TABLE `t` (\n  `id` int\n)", "CREATE TABLE `t` (\r\n  `id` int\r\n)\r\n"},
      {"a\r\nb\rc\n", "a\r\nb\r\nc\r\n"},
      {"a\n\nb", "a\r\n\r\nb\r\n"},
      {"", ""},
  };
  // Every line end, whether CR LF, a lone CR or a lone LF, becomes CR LF. A missing final CR LF is
  // added and an existing one is not doubled, and empty text stays empty.
  for (const auto& c : cases) EXPECT_EQ(DefinitionFileText(c.text), c.file) << c.text;
}

TEST(DatabaseBackup, CommandLineAndLogLineKeepTheirPieces) {
  TServerSettings settings;
  TConnectionPool pool(settings);
  TBackupOptions options;
  // A path with a space, which the command line must quote.
  options.archiver = "/opt/my tools/rar";
  TBackupTimer timer(settings, pool, options);
  // The archiver path, the -w folder with an added slash, the archive and the file mask are each
  // quoted.
  EXPECT_EQ(timer.ArchiverCommandLine("/srv/backup", "/srv/backup/shop_2026_12_17_02_00_07.rar"),
            R"("/opt/my tools/rar" mf -ep1 -y -s -w"/srv/backup/" )"
            R"("/srv/backup/shop_2026_12_17_02_00_07.rar" -x*.rar "/srv/backup/*.*")");
  // PackingLogLine is static and ignores the archiver setting: it always shows rar.exe with -m5,
  // and its arguments come in a different order from the real command.
  EXPECT_EQ(TBackupTimer::PackingLogLine("/srv/backup", "/srv/backup/shop_1.rar"),
            R"(Packing data: rar.exe mf -m5 -ep1 -y -s -w"/srv/backup/" -x*.rar )"
            R"("/srv/backup/shop_1.rar" "/srv/backup/*.*")");
  // Splitting the built command gives the archiver path back as one argument, so its quoting
  // survives the Windows splitting rules.
  EXPECT_EQ(SplitCommandLine(timer.ArchiverCommandLine("/srv/b", "/srv/b/x.rar")),
            (std::vector<std::string>{"/opt/my tools/rar", "mf", "-ep1", "-y", "-s", "-w/srv/b/",
                                      "/srv/b/x.rar", "-x*.rar", "/srv/b/*.*"}));
}

// The timer with a clock of the test's own; the settings name no database,
// so a run shows only in LastBackupTime.
class BackupTimerTest : public ::testing::Test {
 protected:
  // Replaces any earlier timer, so one test may build several. The clock reads now_, which TickAt
  // moves, and error reports collect in reports_.
  TBackupTimer& MakeTimer(const std::string& backup_time, TClockTime start) {
    settings_.backup_time = backup_time;
    now_ = start;
    TBackupOptions options;
    options.clock = [this] { return now_.load(); };
    options.error_report = [this](const std::string& text) { reports_.push_back(text); };
    timer_.emplace(settings_, pool_, options);
    timer_->Enable();
    return *timer_;
  }
  // One tick at `moment`; true when it ran a backup.
  bool TickAt(TClockTime moment) {
    now_ = moment;
    const TClockTime before = timer_->LastBackupTime();
    timer_->Tick();
    // Lets a run that Tick started finish before LastBackupTime is read.
    timer_->WaitForRun();
    EXPECT_TRUE(timer_->Enabled());
    // A change of LastBackupTime is the only sign that a backup ran.
    return timer_->LastBackupTime() != before;
  }

  TServerSettings settings_;
  TConnectionPool pool_{settings_};
  std::atomic<TClockTime> now_;
  std::vector<std::string> reports_;
  // An optional, so MakeTimer can rebuild the timer in place.
  std::optional<TBackupTimer> timer_;
};

TEST_F(BackupTimerTest, StartedJustBeforeTheTimeRunsAtTheFirstTickThenNotAgainThatDay) {
  const TClockTime start = LocalMoment(2026, 12, 17, 1, 59, 30);
  TBackupTimer& timer = MakeTimer("02:00", start);
  // A new timer dates its last backup one day before its start, so the first tick inside the
  // window is due.
  EXPECT_EQ(timer.LastBackupTime(), start - std::chrono::hours(24));
  // 01:59:30 lies 30 s before 02:00, inside the 43.2 s window.
  EXPECT_TRUE(TickAt(start));
  EXPECT_EQ(timer.LastBackupTime(), start);
  // Still inside the window, but only 70 s after the last run, far under 12 hours.
  EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 17, 2, 0, 40)));
  // More than 12 hours after the run, but far outside the window.
  EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 17, 14, 0, 0)));
  // 40 s before the time and nearly 24 hours after the last run.
  EXPECT_TRUE(TickAt(LocalMoment(2026, 12, 18, 1, 59, 20)));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(BackupTimerTest, StartedAfterTheTimeRunsTheNextDay) {
  MakeTimer("02:00", LocalMoment(2026, 12, 17, 2, 1, 0));
  // 60 s after 02:00 is past the 43.2 s window, so the first run waits a day.
  EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 17, 2, 1, 0)));
  EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 17, 23, 59, 59)));
  EXPECT_TRUE(TickAt(LocalMoment(2026, 12, 18, 2, 0, 0)));
}

TEST_F(BackupTimerTest, MidnightRunsOnlyAfterIt) {
  MakeTimer("00:00:00", LocalMoment(2026, 12, 17, 12, 0, 0));
  // One second before midnight, but the window does not wrap back from midnight.
  EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 17, 23, 59, 59)));
  // 43.201 s after midnight is 1 ms outside the window and 43.200 s is its last moment. The clock
  // stepping back 1 ms does no harm, since the earlier tick did not run.
  EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 18, 0, 0, 43, 201)));
  EXPECT_TRUE(TickAt(LocalMoment(2026, 12, 18, 0, 0, 43, 200)));
}

TEST_F(BackupTimerTest, ATimeThatDoesNotConvertIsReportedOnceAndNeverRuns) {
  for (const char* text : {"", "25:00"}) {
    reports_.clear();
    // Replaces the previous iteration's timer, and with it the reported state.
    MakeTimer(text, LocalMoment(2026, 12, 17, 0, 0, 0));
    EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 17, 0, 0, 1)));
    EXPECT_FALSE(TickAt(LocalMoment(2026, 12, 18, 0, 0, 1)));
    // Two ticks but one report: an invalid time is reported only once.
    EXPECT_EQ(reports_, (std::vector<std::string>{InvalidTimeMessage(text)}));
  }
}

TEST_F(BackupTimerTest, ADisabledTimerDoesNothing) {
  TBackupTimer& timer = MakeTimer("02:00", LocalMoment(2026, 12, 17, 2, 0, 0));
  // After Stop, Tick neither runs nor re-enables the timer; LastBackupTime keeps its initial value
  // of one day before the start.
  timer.Stop();
  timer.Tick();
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.LastBackupTime(), LocalMoment(2026, 12, 16, 2, 0, 0));
}

}  // namespace
}  // namespace velmora
