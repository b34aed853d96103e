#pragma once
// TForm_Main: the server object. It owns everything that lives longer than a
// request (settings, the activity log, the session list, the connection
// pool, the dispatcher with its commands, the HTTP server) and runs start-up,
// the main loop and the stop.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Config.h"
#include "base/Log.h"
#include "requests/StaticFiles.h"

namespace velmora {

class TConnectionPool;
class TBackupTimer;
class TDispatcher;
class TMailer;
class TMonitor;
class THttpServer;
class TSessionList;
class TStaticFiles;

class TForm_Main {
 public:
  struct TOptions {
    // Folder of the executable, ending in '/': the default HTML directory.
    std::string executable_folder;
    // Base name of the executable ("webserver"): names the .ini and .log.
    std::string executable_name = "webserver";
    bool mirror_log_to_stdout = true;
  };

  explicit TForm_Main(TOptions options);
  ~TForm_Main();
  TForm_Main(const TForm_Main&) = delete;
  TForm_Main& operator=(const TForm_Main&) = delete;

  // Start-up: caption, log files, log thread, configuration, listening.
  void FormCreate();
  // Tries every configured database once (serving the main loop's tasks
  // meanwhile, so the log's lines flow), enables the timer, logs
  // "Web Server initialized.".
  void FormActivate();
  // Runs the main loop until RequestStop; then the stop sequence.
  void Run();
  // Any thread (the signal thread): ends Run.
  void RequestStop();

  std::string Caption() const;
  const TServerSettings& Settings() const { return settings_; }
  TConnectionPool& Pool() { return *pool_; }
  TSessionList& SessionList() { return *session_list_; }
  bool Listening() const;
  bool TimerEnabled() const;

  // Sends one mail message through the configured SMTP account; raises
  // nothing, the outcome shows in the log. Any thread, one send at a time.
  void SendEmail(std::string_view sender, std::string_view recipients, std::string_view subject,
                 std::string_view body, std::string_view format);

 private:
  void ErrorBox(const std::string& text);
  // On a thread of its own while FormActivate serves the main loop. Returns
  // the short names of the databases that could not be opened.
  std::vector<std::string> TryDatabases();
  void TimerTimer();
  void Shutdown();

  TOptions options_;
  TMainLoop loop_;
  std::unique_ptr<TActivityLog> log_;
  TServerSettings settings_;
  // Declared after the log and the settings, so that at destruction the HTTP
  // server goes first, then the dispatcher, the session list and the pool.
  std::unique_ptr<TConnectionPool> pool_;
  std::unique_ptr<TSessionList> session_list_;
  std::unique_ptr<TStaticFiles> static_files_;
  // The server's own files (executable, configuration, logs, databases),
  // which are never sent and never read as a template.
  TProtectedFiles protected_files_;
  // The one SMTP client and mail message (IdSMTP, IdMessage) with their lock.
  std::unique_ptr<TMailer> mailer_;
  // /healthz and /metrics; the dispatcher hands them over.
  std::unique_ptr<TMonitor> monitor_;
  std::unique_ptr<TDispatcher> dispatcher_;
  std::unique_ptr<THttpServer> http_server_;
  // The backup Timer with LastBackupTime; its runs take connections from
  // the pool.
  std::unique_ptr<TBackupTimer> timer_;
  bool stopped_ = false;
};

// "webserver" -> "webserver.ini": ".exe" replaced, or the extension appended.
std::string FileNameBesideExecutable(const std::string& executable_name,
                                     const std::string& extension);

}  // namespace velmora
