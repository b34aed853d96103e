#pragma once
// The daily backup: once a day, at the configured time, every MySQL
// database with a backup folder is dumped into one definition file per table
// and view and one data file per table (written by the database server),
// and the files of the folder are moved into one archive per database by
// the archiver program.
//
// The timer is ticked by the main loop; a run goes on a thread of its own,
// so that the main loop keeps handing the log's lines over while it lasts.
// Databases are backed up one after the other, and the timer stays off
// until the run has ended.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Config.h"
#include "maintenance/BackupSchedule.h"

namespace velmora {

class TConnectionPool;
struct TPoolTicket;

struct TBackupOptions {
  // The archiver program as configured (BackupArchiver); empty: "rar" when
  // it is on the search path, else "velmora-rar".
  std::string archiver;
  // Searched for the archiver before the folders of PATH (the server's own
  // folder).
  std::vector<std::string> program_folders;
  std::function<TClockTime()> clock = [] { return std::chrono::system_clock::now(); };
  // The standard error report (standard error and the log).
  std::function<void(const std::string&)> error_report;
};

class TBackupTimer {
 public:
  // `settings` and `pool` must outlive the timer.
  TBackupTimer(const TServerSettings& settings, TConnectionPool& pool, TBackupOptions options);
  // Stop().
  ~TBackupTimer();
  TBackupTimer(const TBackupTimer&) = delete;
  TBackupTimer& operator=(const TBackupTimer&) = delete;

  // The timer is created disabled; LastBackupTime starts one day back.
  void Enable() { enabled_.store(true); }
  bool Enabled() const { return enabled_.load(); }
  TClockTime LastBackupTime() const;

  // One tick of the timer (every second, on the main loop): starts a run
  // when one is due.
  void Tick();

  // Waits for a run that has been started to end.
  void WaitForRun();
  // Asks a run to end after the step at hand, waits for it, disables the
  // timer.
  void Stop();

  // The run itself, on the calling thread: every MySQL database with a
  // backup folder, in order; then LastBackupTime and the timer.
  void RunDatabases();
  // Backs up one database: catches and logs every error of its own work.
  // False when the backup failed (nothing archived, or the dumps kept).
  bool BackupDatabases(const std::string& folder, const std::string& archive_path,
                       const std::string& database);

  // The command line that runs the archiver, and the line that announces
  // it in the log.
  std::string ArchiverCommandLine(const std::string& folder, const std::string& archive_path) const;
  static std::string PackingLogLine(const std::string& folder, const std::string& archive_path);
  const std::string& Archiver() const { return archiver_; }

  // Databases backed up, and those of them that failed, since start-up.
  std::uint64_t BackupsRun() const { return backups_run_.load(); }
  std::uint64_t BackupsFailed() const { return backups_failed_.load(); }

 private:
  // Steps of BackupDatabases up to the release of the connection, which
  // `ticket` names once obtained.
  void Dump(const std::string& folder, const std::string& database, TPoolTicket* ticket,
            std::vector<std::string>* files);

  const TServerSettings& settings_;
  TConnectionPool& pool_;
  TBackupOptions options_;
  std::string archiver_;  // the first piece of the command line
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<TClockTime::rep> last_backup_time_;
  bool time_error_reported_ = false;  // main loop only
  std::thread run_;                   // main loop only
  std::atomic<std::uint64_t> backups_run_{0};
  std::atomic<std::uint64_t> backups_failed_{0};
};

// The data statement: the table's rows into `file` (host text) on the
// database server, fields in "~" separated by ",", rows ended by CR LF.
std::string DataStatement(const std::string& file, const std::string& table);
// "`name`", each backtick inside doubled.
std::string QuoteIdentifier(const std::string& name);
// `text` split into lines (at CR LF, CR or LF), each followed by CR LF; a
// line break at the end adds no empty line.
std::string DefinitionFileText(const std::string& text);

}  // namespace velmora
