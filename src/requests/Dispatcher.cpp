/*
 * Routes each HTTP request of the server. Monitor paths go to the monitor, then static files are
 * tried, then registered commands matched by exact path, and anything else gets a 400 plain-text
 * answer. Dispatch builds a TRequestContext, resolves the session and the transport options from
 * the query and the body, and hands the context to the command, which answers through Answer or
 * AnswerOwned. A scoped counter records per-path statistics, and Dispatch redirects its target
 * once the path is known.
 */
#include "requests/Dispatcher.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "requests/Params.h"
#include "requests/StaticFiles.h"
#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {

namespace {

constexpr std::uint32_t kRequestIdBound = 2000000;
constexpr std::string_view kCommandPolicy = "default-src 'none'";

std::string Envelope404(std::string_view message) {
  return "<return><status>404</status><error>Error: " + XmlEscape(message) + "</error></return>";
}

// The byte-order marks DecodeTextToHost converts by; any other text it
// returns as it is.
bool HasByteOrderMark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
         bytes.starts_with("\xFE\xFF");
}

// Resetting file makes the body, not a file, the answer.
void SetPlainAnswer(THttpResponse& response, int status, std::string body) {
  response.status = status;
  response.content_type = "text/plain";
  response.file.Reset();
  response.body = std::move(body);
}

}  // namespace

// The query value wins; an empty one, present or not, falls back to the body.
std::string TRequestContext::Param(std::string_view name) const {
  std::string value = request.params.Value(name);
  if (value.empty()) value = BodyParam(name);
  return value;
}

std::string TRequestContext::BodyParam(std::string_view name) const {
  return FindPostLine(body_text, body_decodes, name).value_or(std::string());
}

// Must run before any BodyParam call, since body_decodes is derived from body_text here; Dispatch
// calls it before reading the session field.
void TRequestContext::ReadBody() {
  // A body without a byte-order mark is host text as it is.
  if (HasByteOrderMark(request.body)) {
    converted_body = DecodeTextToHost(request.body, /*utf8_without_bom=*/false);
    body_text = converted_body;
  } else {
    converted_body.clear();
    body_text = request.body;
  }
  body_decodes = PostTextDecodes(body_text);
}

std::string TRequestContext::DecodeInput(std::string_view value) const {
  return velmora::DecodeInput(value, transport);
}

std::string TRequestContext::EncodeOutput(std::string_view text) const {
  return velmora::EncodeOutput(text, transport);
}

void TRequestContext::Answer(std::string_view document) {
  std::string body = EncodeOutput(document);
  response.status = 200;
  response.file.Reset();
  response.body = std::move(body);
}

// Outside hex form the document is moved into the body without passing through EncodeOutput; in
// hex form it goes through Answer.
void TRequestContext::AnswerOwned(std::string&& document) {
  if (transport.HexForm()) {
    Answer(document);
    return;
  }
  response.status = 200;
  response.file.Reset();
  response.body = std::move(document);
}

void TRequestContext::DebugLog(std::string_view line) const {
  if (settings.debug) WriteLog(line);
}

// For session ab the result is " (SessionID: ab)", with capacity for 64 more characters in front.
std::string TRequestContext::SessionSuffix() const {
  // "text" + suffix inserts into the suffix when it has the capacity
  // (std::string's operator+ for an rvalue on the right).
  constexpr std::size_t kRoomBefore = 64;
  constexpr std::string_view kOpen = " (SessionID: ";
  std::string suffix;
  suffix.reserve(kRoomBefore + kOpen.size() + session_id.size() + 1);
  suffix.append(kOpen).append(session_id).append(")");
  return suffix;
}

void TRequestContext::LogWithSession(std::string_view text) const {
  WriteLog({text, " (SessionID: ", session_id, ")"});
}

std::string ErrorEnvelope(std::string_view message) {
  return "<return><status>400</status><error>Error: " + XmlEscape(message) + "</error></return>";
}

std::string NotAuthorizedEnvelope() {
  return "<return><status>401</status><error>User not authorized</error></return>";
}

// static_files may be null, in which case ServeFile never serves anything.
TDispatcher::TDispatcher(const TServerSettings& settings, const TStaticFiles* static_files,
                         TIsLoggedIn is_logged_in)
    : settings_(settings), static_files_(static_files), is_logged_in_(std::move(is_logged_in)) {}

// Entries are kept in order and Dispatch runs the first with a matching path, so a later duplicate
// path never runs.
void TDispatcher::Register(std::string path, TLoginCheck check, TCommand command) {
  commands_.push_back(TEntry{std::move(path), check, std::move(command)});
}

bool TDispatcher::ServeFile(TRequestContext& context) const {
  if (static_files_ == nullptr) return false;
  TStaticFileRequest file_request;
  file_request.path = context.path;
  file_request.session_id = context.session_id;
  file_request.http_session_id = context.request.session.id;
  file_request.client_address = context.request.client_address;
  TStaticFileDecision decision = static_files_->Decide(file_request);
  if (decision.kind == TStaticFileDecision::TKind::kNotFile) return false;
  WriteLog(decision.log_line);
  ApplyStaticFileDecision(std::move(decision), context.response);
  return true;
}

void TDispatcher::RunCommand(const TEntry& entry, TRequestContext& context) const {
  // is_logged_in_ is consulted only for checked entries; both refusals are status-200 answers
  // whose envelopes carry 401 or 400.
  if (entry.check != TLoginCheck::kNone && !is_logged_in_(context.session_id)) {
    if (entry.check == TLoginCheck::kAuthorized) {
      context.Answer(NotAuthorizedEnvelope());
      WriteLog("Error: User not authorized!");
    } else {
      context.Answer(ErrorEnvelope("User not logged in!"));
      context.LogWithSession("User not logged in");
    }
    return;
  }
  entry.command(context);
}

std::vector<TCommandStatsView> TDispatcher::CommandStats() const {
  std::vector<TCommandStatsView> views;
  // Four fixed rows follow the commands: health, metrics, files and unknown paths.
  views.reserve(commands_.size() + 4);
  for (const TEntry& entry : commands_) views.push_back({entry.path, entry.stats.get()});
  views.push_back({"/healthz", &healthz_stats_});
  views.push_back({"/metrics", &metrics_stats_});
  views.push_back({"file", &file_stats_});
  views.push_back({"unknown", &unknown_stats_});
  return views;
}

void TDispatcher::IdHTTPServerCommandGet(const THttpRequest& request,
                                         THttpResponse& response) const {
  using TClock = std::chrono::steady_clock;
  // Counted when the answer is ready, whichever way the request ends.
  struct TCount {
    const TClock::time_point start = TClock::now();
    const THttpResponse& response;
    TRequestStats* stats;
    // The destructor runs on every return, so monitor, file, command and unknown-path outcomes are
    // all recorded with the final status.
    ~TCount() {
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - start);
      stats->Record(response.status, static_cast<std::uint64_t>(took.count()));
    }
  } count{.response = response, .stats = &unknown_stats_};

  // The counter starts on unknown_stats_; monitor paths switch it to the health or metrics slot
  // here.
  if (monitor_ != nullptr && TMonitor::Handles(request.path)) {
    count.stats = request.path == "/healthz" ? &healthz_stats_ : &metrics_stats_;
    // Only /metrics needs the per-command views; other monitor paths get an empty list.
    const std::vector<TCommandStatsView> views =
        request.path == "/metrics" ? CommandStats() : std::vector<TCommandStatsView>();
    monitor_->Answer(request, response, views);
    return;
  }
  Dispatch(request, response, count.stats);
}

// stats refers to the counter's own pointer, so setting it retargets the recording done when the
// request ends.
void TDispatcher::Dispatch(const THttpRequest& request, THttpResponse& response,
                           TRequestStats*& stats) const {
  TRequestContext context(request, response, settings_, random_);
  WriteLog(MaskRequestLine(request.request_line) + " (SessionID: " + request.session.id + ")");

  context.received_path = request.path;
  // An empty path or / is served as /index.html, while received_path keeps the original for the
  // log.
  context.path = request.path.empty() || request.path == "/" ? "/index.html" : request.path;
  context.ReadBody();

  // The session comes from the body field, then the query, then the HTTP session; ReadBody must
  // already have run.
  context.session_id = context.BodyParam("session");
  if (context.session_id.empty()) context.session_id = request.params.Value("session");
  if (context.session_id.empty()) context.session_id = request.session.id;
  // A front end that names its session by the field and sends no cookie
  // still uses that session: it must not idle out or be the first the
  // session ceiling ends while the front end works with it.
  if (request.sessions != nullptr && context.session_id != request.session.id) {
    request.sessions->JoinById(context.session_id, request.client_address);
  }

  try {
    if (ServeFile(context)) {
      stats = &file_stats_;
      return;
    }
    // The policy header goes on command answers only; served files return before it.
    response.headers.emplace_back("Content-Security-Policy", std::string(kCommandPolicy));

    if (settings_.debug) {
      std::string line = "PostStream: ";
      if (AppendPostStreamText(line, context.body_text)) WriteLog(line);
    }
    context.request_id = request.params.Value("id");
    if (context.request_id.empty()) {
      // Without an id in the query, a random one under kRequestIdBound is used.
      context.request_id = std::to_string(random_.Below(kRequestIdBound));
    }
    context.encrypt_text = request.params.Value("encrypt");
    if (context.encrypt_text.empty()) context.encrypt_text = context.BodyParam("encrypt");
    context.compress_text = request.params.Value("compress");
    if (context.compress_text.empty()) context.compress_text = context.BodyParam("compress");
    // Compression and encryption, each taken from the query or else the body, decide how Answer
    // encodes output.
    context.transport =
        MakeTransportOptions(settings_, context.compress_text, context.encrypt_text);

    for (const TEntry& entry : commands_) {
      // Paths match exactly, including case.
      if (entry.path == context.path) {
        stats = entry.stats.get();
        RunCommand(entry, context);
        return;
      }
    }
    // Unknown paths keep unknown_stats_ and get a 400 plain-text answer naming the path as
    // received.
    WriteLog("Error: Command not found: " + context.received_path);
    SetPlainAnswer(response, 400,
                   "The requested URL " + context.received_path + " was not found on this server.");
  } catch (const std::exception& e) {
    WriteLog(e.what());
    response.status = 200;
    response.content_type = "text/html";
    response.file.Reset();
    response.body = Envelope404(e.what());
  }
}

}  // namespace velmora
