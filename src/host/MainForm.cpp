/*
 * Builds, runs and stops the server object. FormCreate makes the log first, then reads the
 * settings and builds the pool, backup timer, protected files, dispatcher with its commands,
 * mailer and monitor, and last the HTTP server. FormActivate tries each database on a worker
 * thread while the main thread serves loop tasks. Run ticks the backup timer each second until
 * RequestStop, and Shutdown then tears things down once, in a fixed order.
 */
#include "host/MainForm.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "commands/files/FileCommands.h"
#include "commands/mail/EmailCommand.h"
#include "commands/query/DbCommands.h"
#include "commands/sheets/SheetCommands.h"
#include "commands/support/SessionList.h"
#include "db/pool/ConnectionPool.h"
#include "maintenance/DatabaseBackup.h"
#include "requests/Dispatcher.h"
#include "requests/HttpServer.h"
#include "requests/Monitor.h"
#include "requests/StaticFiles.h"
#include "text/Tools.h"

namespace velmora {

// Every ".exe" in the name is replaced, so "webserver.exe" with ".ini" gives "webserver.ini",
// while "webserver" gives "webserver.ini" by appending.
std::string FileNameBesideExecutable(const std::string& executable_name,
                                     const std::string& extension) {
  if (executable_name.find(".exe") != std::string::npos) {
    return ReplaceAll(executable_name, ".exe", extension);
  }
  return executable_name + extension;
}

TForm_Main::TForm_Main(TOptions options) : options_(std::move(options)) {}

TForm_Main::~TForm_Main() { Shutdown(); }

std::string TForm_Main::Caption() const { return "Velmora Web Server " + VersionText(); }

// True only when the server exists and reports a nonzero port; after a failed Start the server is
// reset, so this is false.
bool TForm_Main::Listening() const { return http_server_ != nullptr && http_server_->Port() != 0; }

void TForm_Main::ErrorBox(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  WriteLog(text);
}

void TForm_Main::FormCreate() {
  std::printf("%s\n", Caption().c_str());
  std::fflush(stdout);

  TActivityLog::TOptions log_options;
  log_options.log_path = FileNameBesideExecutable(options_.executable_name, ".log");
  log_options.ip_log_path = "IP.log";
  log_options.mirror_to_stdout = options_.mirror_log_to_stdout;
  // The log is made before the configuration is read so that configuration notes reach it; a file
  // that cannot be opened is only reported, and the log thread still starts.
  log_ = std::make_unique<TActivityLog>(loop_, log_options);
  std::string error;
  if (!log_->OpenFiles(&error)) std::fprintf(stderr, "%s\n", error.c_str());
  log_->Start();

  settings_ = ReadConfiguration(FileNameBesideExecutable(options_.executable_name, ".ini"));
  if (settings_.html_directory.empty()) settings_.html_directory = options_.executable_folder;
  for (const std::string& note : settings_.notes) WriteLog("Configuration: " + note);
  if (settings_.file_read && !settings_.transport_key) {
    WriteLog("No valid TransportKey is configured: encrypted requests will be refused");
  }

  // The pool keeps a reference to settings_, which is read without locks from here on.
  pool_ = std::make_unique<TConnectionPool>(settings_);
  TBackupOptions backup;
  backup.archiver = settings_.backup_archiver;
  backup.program_folders = {options_.executable_folder};
  backup.error_report = [this](const std::string& text) { ErrorBox(text); };
  // LastBackupTime starts one day back.
  timer_ = std::make_unique<TBackupTimer>(settings_, *pool_, std::move(backup));
  session_list_ = std::make_unique<TSessionList>();
  // The lambdas below capture this reference, so the session list must outlive the dispatcher and
  // the HTTP server.
  TSessionList& sessions = *session_list_;
  // The server's own files are never handed out, whatever name reaches them.
  TProtectedFiles& protected_files = protected_files_;
  protected_files.Add(options_.executable_folder + options_.executable_name);
  protected_files.Add(FileNameBesideExecutable(options_.executable_name, ".ini"));
  protected_files.Add(log_options.log_path);
  protected_files.Add(log_options.ip_log_path);
  // Descriptors are 1-based up to database_count; only SQLite ones with a name have their file
  // protected, after the host path is converted.
  for (int i = 1; i <= settings_.database_count; ++i) {
    const TDatabaseDescriptor& database = settings_.databases[i];
    if (database.type.find("sqlite") != std::string::npos && !database.name.empty()) {
      protected_files.AddSqliteDatabase(HostPathToFileSystem(database.name));
    }
  }
  static_files_ = std::make_unique<TStaticFiles>(settings_.html_directory, protected_files);
  dispatcher_ = std::make_unique<TDispatcher>(
      settings_, static_files_.get(),
      [&sessions](std::string_view session_id) { return sessions.Contains(session_id); });
  RegisterDbCommands(*dispatcher_, *pool_, sessions);
  RegisterSheetCommands(*dispatcher_, *pool_, &protected_files_);
  RegisterFileCommands(*dispatcher_, &protected_files_);
  TSmtpSettings smtp;
  smtp.host = settings_.smtp_server;
  smtp.port = settings_.smtp_port;
  smtp.user = settings_.smtp_user;
  smtp.password = settings_.smtp_password;
  smtp.start_tls = settings_.smtp_start_tls;
  smtp.timeout_seconds = settings_.smtp_timeout;
  smtp.ca_file = settings_.smtp_ca_file;
  mailer_ = std::make_unique<TMailer>(std::move(smtp));
  RegisterEmailCommand(*dispatcher_, *mailer_);
  std::vector<std::string> bad_entries;
  // Entries that do not parse come back in bad_entries; each is logged and left out of the rules.
  TAddressRules monitor_rules = TAddressRules::Parse(settings_.monitor_allow_from, &bad_entries);
  for (const std::string& entry : bad_entries) {
    WriteLog("Configuration: MonitorAllowFrom entry \"" + entry +
             "\" is no address or address/prefix: left out");
  }
  // The gauges are gathered at each call; before the HTTP server exists, or after it was reset,
  // HTTP sessions count as 0.
  monitor_ = std::make_unique<TMonitor>(std::move(monitor_rules), [this] {
    TMonitorGauges gauges;
    gauges.pool_slots = TConnectionPool::kSlotCount;
    gauges.pool_slots_in_use = static_cast<std::uint64_t>(pool_->InUseCount());
    gauges.pool_slots_high_water = static_cast<std::uint64_t>(pool_->HighWaterCount());
    gauges.http_sessions = http_server_ ? http_server_->Sessions().Count() : 0;
    gauges.login_sessions = session_list_->Count();
    gauges.log_queue_lines = log_->QueueDepth();
    gauges.log_dropped_lines = log_->DroppedCount();
    return gauges;
  });
  dispatcher_->SetMonitor(monitor_.get());

  // With no configuration file read, everything but the HTTP server is still built and nothing
  // listens.
  if (!settings_.file_read) return;
  const std::string port_error = "Port " + settings_.port_text + " is already in use!";
  // With no port set, the same port message is reported and no server is made.
  if (!settings_.port) {
    ErrorBox(port_error);
    return;
  }
  THttpServerOptions http_options;
  http_options.max_request_size = settings_.max_request_size;
  http_options.max_sessions = static_cast<std::size_t>(settings_.max_http_sessions);
  http_options.workers = static_cast<std::size_t>(settings_.request_threads);
  http_options.sessionless_paths.assign(TMonitor::kPaths.begin(), TMonitor::kPaths.end());
  THttpSessionEvents events;
  TActivityLog& log = *log_;
  events.on_start = [&log](const THttpSession& session) { log.WriteIpLog(session.client_address); };
  events.on_end = [&sessions](const THttpSession& session) {
    EndLoginSession(sessions, session.id);
  };
  const TDispatcher& dispatcher = *dispatcher_;
  http_server_ = std::make_unique<THttpServer>(
      http_options,
      [&dispatcher](const THttpRequest& request, THttpResponse& response) {
        dispatcher.IdHTTPServerCommandGet(request, response);
      },
      std::move(events));
  // Start returns error text, and a non-empty text means failure; resetting the server lets the
  // monitor and Listening see that nothing listens.
  if (!http_server_->Start(*settings_.port).empty()) {
    ErrorBox(port_error);
    http_server_.reset();
  }
}

void TForm_Main::FormActivate() {
  // A database that does not answer holds its try up to the connect
  // time-out (10 s each). The tries run on a thread of their own while this
  // thread serves the main loop's tasks, so the log's hand-overs go on and
  // every line since the caption reaches standard output and the log file
  // during start-up.
  std::atomic<bool> tried{false};
  std::exception_ptr failure;
  // The thread captures locals by reference; the join below keeps them alive until it ends.
  std::thread tries([this, &tried, &failure] {
    try {
      monitor_->SetDatabaseCheck(TryDatabases());
    } catch (...) {
      failure = std::current_exception();
    }
    // The flag is stored before the wake-up is posted, so the loop that wakes reads true and stops
    // waiting.
    tried.store(true);
    loop_.Post([] {});  // wakes RunPending below
  });
  while (!tried.load()) loop_.RunPending();
  tries.join();
  // An error from the tries is raised again on the calling thread, after the join, so FormActivate
  // reports it.
  if (failure) std::rethrow_exception(failure);
  // The timer is enabled only after every try, so no backup run competes with start-up for
  // connections.
  timer_->Enable();
  WriteLog("Web Server initialized.");
}

std::vector<std::string> TForm_Main::TryDatabases() {
  // Every configured database is tried once. One that cannot be opened is
  // reported and the others are still tried: there is no window to
  // activate again here.
  std::vector<std::string> failed;
  for (int i = 1; i <= settings_.database_count; ++i) {
    if (settings_.databases[i].name.empty()) continue;
    const std::string short_name = ResolveDatabaseName(settings_, i);
    // The session id "init<i>" differs per descriptor, so the release by keys finds exactly this
    // try's connection even when two descriptors share a short name.
    const std::string session_id = "init" + std::to_string(i);
    try {
      // When no descriptor resolves to the name, this returns nullptr and the release below finds
      // nothing to end.
      pool_->ObtainConnection(short_name, session_id, "init");
      pool_->ReleaseConnection(short_name, session_id, "init");
      WriteLog("Database connection to " + short_name + " initialized");
    } catch (const std::exception& e) {
      // When the obtain itself failed, its slot was already freed, so this finds no match and does
      // nothing.
      pool_->ReleaseConnection(short_name, session_id, "init");
      ErrorBox("Error: Database connection to " + short_name + " failed: " + e.what());
      failed.push_back(short_name);
    }
  }
  // The monitor receives these names as its database check.
  return failed;
}

void TForm_Main::SendEmail(std::string_view sender, std::string_view recipients,
                           std::string_view subject, std::string_view body,
                           std::string_view format) {
  mailer_->SendEmail(sender, recipients, subject, body, format);
}

// False before FormCreate has made the timer.
bool TForm_Main::TimerEnabled() const { return timer_ && timer_->Enabled(); }

void TForm_Main::TimerTimer() {
  if (timer_) timer_->Tick();
}

void TForm_Main::Run() {
  // TimerTimer runs every 1000 ms on the main thread until Quit, and then the stop sequence
  // follows at once.
  loop_.Run([this] { TimerTimer(); }, 1000);
  Shutdown();
}

// Safe to call from the signal thread; the loop ends after the tasks already posted have run.
void TForm_Main::RequestStop() { loop_.Quit(); }

void TForm_Main::Shutdown() {
  // Run and the destructor both call this; the flag makes the sequence run once.
  if (stopped_) return;
  stopped_ = true;
  // Order matters: nothing may still be serving a request when the pool,
  // the session list and the log go away. Stopping the HTTP server stops
  // accepting, lets open requests finish (up to 10 s) and ends every HTTP
  // session, whose end events still find the session list.
  if (http_server_) http_server_->Stop();
  // A backup run ends after the step at hand (an archiver already started
  // is waited for).
  if (timer_) timer_->Stop();
  // Closed only after the server and the timer have stopped, so no request or backup still holds a
  // connection.
  if (pool_) pool_->CloseAll();
  if (log_) {
    // The log goes last so that lines from the steps above still reach the file; Stop serves
    // hand-overs on this thread, which is the loop's thread.
    log_->Stop();
    log_->CloseFiles();
  }
}

}  // namespace velmora
