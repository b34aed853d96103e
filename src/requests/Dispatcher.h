#pragma once
// The request dispatcher: the one entry point of every HEAD, GET and POST
// request. It logs the request, resolves the session id, serves a file of
// the HTML directory or runs the command named by the path, and answers
// errors that escape a command. Commands are registered from outside (the
// server object registers the database, workbook and mail commands) and run
// as functions over a per-request TRequestContext.
//
// Answers other than files carry "Content-Security-Policy: default-src
// 'none'" (the HTTP layer adds "X-Content-Type-Options: nosniff" to all).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Config.h"
#include "requests/HttpServer.h"
#include "requests/Monitor.h"
#include "requests/SharedRandom.h"
#include "requests/Transport.h"
#include "text/TxSearch.h"

namespace velmora {

class TStaticFiles;

// The per-request state a command works on. Created by the dispatcher for
// one request on that request's thread and discarded with it; nothing here
// is shared with another request.
struct TRequestContext {
  TRequestContext(const THttpRequest& request, THttpResponse& response,
                  const TServerSettings& settings, TSharedRandom& random)
      : request(request), response(response), settings(settings), random(random) {}
  // body_text may point into the context itself.
  TRequestContext(const TRequestContext&) = delete;
  TRequestContext& operator=(const TRequestContext&) = delete;

  const THttpRequest& request;
  THttpResponse& response;
  const TServerSettings& settings;  // read without locks
  TSharedRandom& random;            // the server's shared generator

  std::string received_path;  // the decoded path as received ("/" stays "/")
  std::string path;           // "/" or "" replaced by "/index.html"
  // The body as text (a byte-order mark honoured): the request's body itself,
  // or converted_body when a byte-order mark made it convert.
  std::string_view body_text;
  std::string converted_body;
  bool body_decodes = false;  // BodyParam reads body_text decoded (PostTextDecodes)
  std::string session_id;     // "session" (body, then parameters), else the HTTP session's id
  std::string request_id;     // "id", else a random number below 2000000
  std::string encrypt_text;   // the request's "encrypt" value
  std::string compress_text;  // the request's "compress" value
  TTransportOptions transport;
  txSearch search;  // this request's search engine

  // A named value: the decoded parameters first; when that gives "", the
  // body's field (GetPostParam).
  std::string Param(std::string_view name) const;
  // The body's field only (GetPostParam on body_text), read in place.
  std::string BodyParam(std::string_view name) const;
  // Sets body_text, converted_body and body_decodes from the request's body.
  void ReadBody();
  // The transport form undone / applied with this request's switches.
  // Throw TTransportError.
  std::string DecodeInput(std::string_view value) const;
  std::string EncodeOutput(std::string_view text) const;
  // Sets the answer body to the transport form of `document`, status 200.
  void Answer(std::string_view document);
  // The same for a document the caller gives up: without a transport form
  // the document itself becomes the body, not a copy of it (large answers).
  void AnswerOwned(std::string&& document);
  // Writes `line` to the log when the Debug switch is on.
  void DebugLog(std::string_view line) const;
  // " (SessionID: " + session id + ")". Log lines are built as
  // text + SessionSuffix(); the suffix has room for a short text before it,
  // so that concatenation does not copy a long session id once more.
  std::string SessionSuffix() const;
  // WriteLog(text + SessionSuffix()), without copying the session id whole.
  void LogWithSession(std::string_view text) const;
};

// Envelope "<return><status>400</status><error>Error: " + message +
// "</error></return>", the message XML-escaped.
std::string ErrorEnvelope(std::string_view message);
// "<return><status>401</status><error>User not authorized</error></return>".
std::string NotAuthorizedEnvelope();

// Which login check the dispatcher applies before a command runs.
enum class TLoginCheck {
  kNone,        // the command checks for itself, or needs no login
  kAuthorized,  // logged in, else the 401 envelope and "Error: User not authorized!"
  kLoggedIn,    // logged in, else the 400 envelope "Error: User not logged in!" and the
                // line "User not logged in (SessionID: <id>)"
};

using TCommand = std::function<void(TRequestContext&)>;
// Whether a session id is logged in (the session list's lookup).
using TIsLoggedIn = std::function<bool(std::string_view session_id)>;

class TDispatcher {
 public:
  // `settings` and `static_files` (may be nullptr: no file is ever served)
  // must outlive the dispatcher. `is_logged_in` is called from request
  // threads concurrently.
  TDispatcher(const TServerSettings& settings, const TStaticFiles* static_files,
              TIsLoggedIn is_logged_in);
  TDispatcher(const TDispatcher&) = delete;
  TDispatcher& operator=(const TDispatcher&) = delete;

  // Adds a command. Paths compare exactly, letter case included, in the
  // order registered. Register everything before the first request.
  void Register(std::string path, TLoginCheck check, TCommand command);

  // Hands /healthz and /metrics to `monitor` (which must outlive the
  // dispatcher), before and instead of logging the request. Without a
  // monitor they are paths like any other. Set before the first request.
  void SetMonitor(const TMonitor* monitor) { monitor_ = monitor; }

  // Handles one request; for THttpServer, on the worker thread that read it.
  // Every request is counted under its command (its registered path,
  // "/healthz", "/metrics", "file" for a file of the HTML directory and
  // "unknown" for the not-found answer) with its status and the time it took
  // here.
  void IdHTTPServerCommandGet(const THttpRequest& request, THttpResponse& response) const;

  // The request counters of every command, in a fixed order: the registered
  // commands, then the others named above. Good while the dispatcher lives.
  std::vector<TCommandStatsView> CommandStats() const;

  TSharedRandom& Random() const { return random_; }

 private:
  struct TEntry {
    std::string path;
    TLoginCheck check;
    TCommand command;
    // Held apart so the entry can move while requests count into it.
    std::unique_ptr<TRequestStats> stats = std::make_unique<TRequestStats>();
  };

  // Runs the request; `stats` is pointed at the counters it belongs to.
  void Dispatch(const THttpRequest& request, THttpResponse& response, TRequestStats*& stats) const;
  bool ServeFile(TRequestContext& context) const;
  void RunCommand(const TEntry& entry, TRequestContext& context) const;

  const TServerSettings& settings_;
  const TStaticFiles* const static_files_;
  const TIsLoggedIn is_logged_in_;
  std::vector<TEntry> commands_;
  mutable TSharedRandom random_;
  const TMonitor* monitor_ = nullptr;
  mutable TRequestStats healthz_stats_;
  mutable TRequestStats metrics_stats_;
  mutable TRequestStats file_stats_;
  mutable TRequestStats unknown_stats_;
};

}  // namespace velmora
