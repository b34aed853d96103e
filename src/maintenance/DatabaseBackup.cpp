/*
 * Runs the daily MySQL backup on a thread of its own. Tick checks the schedule, RunDatabases walks
 * the configured databases, and BackupDatabases dumps one database through a pooled connection and
 * then runs the archiver on its folder. Dump files are deleted only after the archiver succeeds
 * and the archive exists. enabled_, stopping_ and last_backup_time_ are atomics shared by the main
 * loop and the run thread.
 */
#include "maintenance/DatabaseBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/Metrics.h"
#include "db/driver/Query.h"
#include "db/pool/ConnectionPool.h"
#include "maintenance/RunAndWait.h"
#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {

namespace {

// The pool keys of every backup; only one run exists at a time.
constexpr std::string_view kSessionId = "DBBackup";
constexpr std::string_view kRequestId = "1";

// Changes only ASCII letters and leaves every other byte as it is, so no locale is involved.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool FileExists(const std::string& host_path) {
  struct stat info {};
  return ::stat(HostPathToFileSystem(host_path).c_str(), &info) == 0;
}

// Creates or replaces the file with `bytes`.
void WriteWholeFile(const std::string& host_path, const std::string& bytes) {
  // New files get mode 0600 and existing ones are truncated; the loop resumes after partial writes
  // and EINTR, and a close error is reported only when nothing failed before it.
  const std::string path = HostPathToFileSystem(host_path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int error = fd < 0 ? errno : 0;
  for (std::size_t done = 0; error == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    throw TDbError("Cannot create file \"" + host_path + "\". " + std::strerror(error));
  }
}

}  // namespace

std::string QuoteIdentifier(const std::string& name) {
  return "`" + ReplaceAll(name, "`", "``") + "`";
}

// Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are not
// doubled again; a"b\c becomes a\"b\\c.
std::string DataStatement(const std::string& file, const std::string& table) {
  // Inside the SQL string a backslash escapes, and a double quote would end
  // the string.
  const std::string quoted_file = ReplaceAll(ReplaceAll(file, "\\", "\\\\"), "\"", "\\\"");
  return "select * into outfile \"" + quoted_file + "\" " +
         "  fields "
         "    terminated by \",\" "
         "    enclosed by \"~\" "
         "  lines "
         "    terminated by \"\\r\\n\" "
         "from " +
         QuoteIdentifier(table);
}

// For example "a\r\nb\nc" becomes "a\r\nb\r\nc\r\n", and "x\n" becomes "x\r\n"; empty text gives
// empty output because the loop never runs.
std::string DefinitionFileText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      out.append(text, i);
      out += "\r\n";
      break;
    }
    out.append(text, i, end - i);
    out += "\r\n";
    i = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

TBackupTimer::TBackupTimer(const TServerSettings& settings, TConnectionPool& pool,
                           TBackupOptions options)
    : settings_(settings), pool_(pool), options_(std::move(options)) {
  if (!options_.archiver.empty()) {
    archiver_ = options_.archiver;
  } else if (!FindProgram("rar").empty()) {
    archiver_ = "rar";
  } else {
    archiver_ = "velmora-rar";
  }
  // Starting one day back makes the first tick inside the window find more than 12 hours since the
  // last backup.
  const TClockTime start = options_.clock() - std::chrono::hours(24);
  last_backup_time_.store(start.time_since_epoch().count());
}

TBackupTimer::~TBackupTimer() { Stop(); }

TClockTime TBackupTimer::LastBackupTime() const {
  return TClockTime(TClockTime::duration(last_backup_time_.load()));
}

void TBackupTimer::Tick() {
  if (!enabled_.load()) return;
  const std::optional<int> backup_time = ParseTimeOfDay(settings_.backup_time);
  if (!backup_time) {
    // Every tick would fail the same way; the report is made once.
    if (!time_error_reported_ && options_.error_report) {
      options_.error_report(InvalidTimeMessage(settings_.backup_time));
    }
    time_error_reported_ = true;
    return;
  }
  if (!BackupDue(options_.clock(), *backup_time, LastBackupTime())) return;
  // Disabling before the thread starts makes later ticks return at once while the run lasts;
  // RunDatabases turns the timer back on.
  enabled_.store(false);
  // Assigning to a std::thread that is still joinable calls std::terminate, so the previous run's
  // thread is joined first.
  if (run_.joinable()) run_.join();
  run_ = std::thread([this] { RunDatabases(); });
}

void TBackupTimer::WaitForRun() {
  if (run_.joinable()) run_.join();
}

void TBackupTimer::Stop() {
  // Set first, so that RunDatabases and Dump stop between steps and RunDatabases does not turn the
  // timer back on after the join.
  stopping_.store(true);
  WaitForRun();
  enabled_.store(false);
}

void TBackupTimer::RunDatabases() {
  // Databases are indexed from 1 through database_count inclusive, and stopping_ is checked before
  // each one.
  for (int i = 1; i <= settings_.database_count && !stopping_.load(); ++i) {
    const TDatabaseDescriptor& d = settings_.databases[i];
    // The type matches case-insensitively anywhere, so any type text containing mysql qualifies;
    // databases without a backup folder are skipped.
    if (AsciiLower(d.type).find("mysql") == std::string::npos || d.backup_folder.empty()) {
      continue;
    }
    const std::string archive_path =
        d.backup_folder + "/" + d.name + "_" + BackupStamp(options_.clock()) + ".rar";
    BackupDatabases(d.backup_folder, archive_path, d.name);
  }
  // Stored after every run, whether its backups failed or were stopped, so BackupDue waits 12
  // hours from this moment.
  last_backup_time_.store(options_.clock().time_since_epoch().count());
  if (!stopping_.load()) enabled_.store(true);
}

void TBackupTimer::Dump(const std::string& folder, const std::string& database, TPoolTicket* ticket,
                        std::vector<std::string>* files) {
  TDbQuery query(pool_.ObtainConnection(database, kSessionId, kRequestId, ticket));

  std::vector<std::string> names;
  std::vector<std::string> comments;
  // Names and comments are read into vectors first because the same query object is reused for
  // each table below.
  query.SetSql("show table status");
  WriteLog(query.Sql());
  OpenWithRetry(query);
  while (!query.Eof()) {
    names.push_back(query.FieldByName("Name").AsText());
    comments.push_back(query.FieldByName("Comment").AsText());
    query.Next();
  }
  query.Close();

  for (std::size_t i = 0; i < names.size(); ++i) {
    // Stopping throws, so the database counts as failed and the dump files written so far stay in
    // the folder.
    if (stopping_.load()) throw TDbError("Backup of " + database + " stopped: the server stops");
    const std::string& name = names[i];
    // A Comment of VIEW, in any case, marks a view: it gets a definition file but no data file.
    const bool view = AsciiUpper(comments[i]) == "VIEW";
    query.SetSql((view ? "show create view " : "show create table ") + QuoteIdentifier(name));
    WriteLog(query.Sql());
    OpenWithRetry(query);
    if (query.Eof() || query.FieldCount() < 2) {
      throw TDbError("No definition of " + name + " was returned");
    }
    const std::string definition_file =
        folder + "/definition_" + name + "_" + BackupStamp(options_.clock()) + ".sql";
    WriteWholeFile(definition_file, DefinitionFileText(query.Field(1).AsText()));
    files->push_back(definition_file);
    query.Close();
    if (view) continue;

    const std::string data_file =
        folder + "/data_" + name + "_" + BackupStamp(options_.clock()) + ".csv";
    // Backslashes become forward slashes before the path goes into the statement the database
    // server runs.
    query.SetSql(DataStatement(ReplaceAll(data_file, "\\", "/"), name));
    WriteLog(query.Sql());
    ExecWithRetry(query);
    // Each file name is added only after its step has succeeded, so the deletion list never names
    // a file whose step failed.
    files->push_back(data_file);
    query.Close();
  }
}

bool TBackupTimer::BackupDatabases(const std::string& folder, const std::string& archive_path,
                                   const std::string& database) {
  backups_run_.fetch_add(1);
  Metrics::BackupRun();
  std::vector<std::string> files;
  TPoolTicket ticket;
  bool dumped = false;
  try {
    Dump(folder, database, &ticket, &files);
    dumped = true;
  } catch (const std::exception& e) {
    WriteLog(e.what());
  }
  // The connection is handed back after Dump, whether Dump finished or threw.
  pool_.ReleaseConnection(ticket, database, kSessionId);
  if (!dumped) {
    backups_failed_.fetch_add(1);
    Metrics::BackupFailed();
    return false;
  }

  WriteLog(PackingLogLine(folder, archive_path));
  const TRunResult run =
      RunAndWait(ArchiverCommandLine(folder, archive_path), options_.program_folders);
  // The archiver removes what it has packed. Whatever is left is deleted
  // only when the archive is there: without it the dumps are the day's
  // backup.
  std::string failure;
  if (!run.started) {
    failure = "the archiver could not be started: " + run.error;
  } else if (run.exit_status != 0) {
    failure = "the archiver ended with exit status " + std::to_string(run.exit_status);
  } else if (!FileExists(archive_path)) {
    failure = "the archiver left no archive at " + archive_path;
  }
  if (!failure.empty()) {
    WriteLog("Error: backup of " + database + " not packed, " + failure +
             "; the dump files stay in " + folder);
    backups_failed_.fetch_add(1);
    Metrics::BackupFailed();
    return false;
  }
  for (const std::string& file : files) {
    if (FileExists(file)) ::unlink(HostPathToFileSystem(file).c_str());
  }
  return true;
}

std::string TBackupTimer::ArchiverCommandLine(const std::string& folder,
                                              const std::string& archive_path) const {
  // SplitCommandLine ends an unquoted program name at the first blank, so a name such as /opt/my
  // tools/rar is wrapped in quotes.
  const bool quote = archiver_.find_first_of(" \t") != std::string::npos;
  const std::string program = quote ? "\"" + archiver_ + "\"" : archiver_;
  return program + " mf -ep1 -y -s -w\"" + folder + "/\" \"" + archive_path + "\" -x*.rar \"" +
         folder + "/*.*\"";
}

std::string TBackupTimer::PackingLogLine(const std::string& folder,
                                         const std::string& archive_path) {
  return "Packing data: rar.exe mf -m5 -ep1 -y -s -w\"" + folder + "/\" -x*.rar \"" + archive_path +
         "\" \"" + folder + "/*.*\"";
}

}  // namespace velmora
