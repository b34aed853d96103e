#pragma once
// The monitoring paths: GET /healthz and /metrics, for load balancers,
// service managers and Prometheus. The dispatcher hands them here before it
// logs anything, so they are not logged per request; they are counted like
// every other request (command "/healthz", "/metrics").
//
// Only clients allowed by the MonitorAllowFrom rules get an answer; others
// get 403 (and one log line each). The server object has the HTTP layer keep
// these requests out of HTTP sessions (THttpServerOptions::sessionless_paths).
//   /healthz  200 "ok" once every configured database answered its
//             start-up check; else 503 with a line naming what is wrong:
//             "starting: databases not checked yet" or
//             "databases failed the start-up check: <short names>".
//   /metrics  the counters and gauges in the Prometheus text format
//             (version 0.0.4); see MetricsText.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Metrics.h"
#include "base/Mutex.h"
#include "requests/HttpServer.h"

namespace velmora {

// Which client addresses may read the monitoring paths. The rule text is a
// list separated by commas (blanks around entries ignored); an entry is an
// IPv4 or IPv6 address ("127.0.0.1", "::1") or a block written as address
// "/" prefix length ("10.0.0.0/8", "fd00::/8"). IPv4 addresses and IPv4
// blocks also match their IPv4-mapped IPv6 forms and the reverse, so
// "::ffff:10.1.2.3" and "10.1.2.3" are one client. "0.0.0.0/0, ::/0" allows
// everyone; an empty text no one.
class TAddressRules {
 public:
  // Reads `text`; every entry that is neither an address nor a block is left
  // out and, when `bad_entries` is given, added to it as written.
  static TAddressRules Parse(std::string_view text, std::vector<std::string>* bad_entries);

  // Whether `client_address` (as the HTTP layer reports it: dotted IPv4, or
  // IPv6 text, possibly with a "%zone") falls in any entry.
  bool Allows(std::string_view client_address) const;

 private:
  struct TBlock {
    std::array<std::uint8_t, 16> address{};  // IPv6; IPv4 as ::ffff:a.b.c.d
    int prefix_bits = 128;
  };
  static std::optional<std::array<std::uint8_t, 16>> ReadAddress(std::string_view text,
                                                                 bool* is_ipv4);

  std::vector<TBlock> blocks_;
};

// Gauges the server object reads from its parts for each /metrics answer.
struct TMonitorGauges {
  std::uint64_t pool_slots = 0;             // slots of the connection pool
  std::uint64_t pool_slots_in_use = 0;      // holding or opening a connection
  std::uint64_t pool_slots_high_water = 0;  // most in use at once since start
  std::uint64_t http_sessions = 0;          // live HTTP sessions
  std::uint64_t login_sessions = 0;         // logged-in sessions
  std::uint64_t log_queue_lines = 0;        // lines waiting for the log thread
  std::uint64_t log_dropped_lines = 0;      // lines dropped for a full queue
};

// One command's request counters under the name they are reported by.
struct TCommandStatsView {
  std::string_view command;
  const TRequestStats* stats;
};

// The whole /metrics document, in the Prometheus text format.
std::string MetricsText(std::span<const TCommandStatsView> commands,
                        const Metrics::TProcessCounters& counters, const TMonitorGauges& gauges);

class TMonitor {
 public:
  using TGaugeReader = std::function<TMonitorGauges()>;

  // `gauges` is called on request threads, one /metrics answer at a time or
  // several at once.
  TMonitor(TAddressRules allowed, TGaugeReader gauges);

  // The monitoring paths (decoded, without the query).
  static constexpr std::array<std::string_view, 2> kPaths = {"/healthz", "/metrics"};
  static bool Handles(std::string_view path) { return path == kPaths[0] || path == kPaths[1]; }

  // Answers a request for one of the monitoring paths. Any thread.
  void Answer(const THttpRequest& request, THttpResponse& response,
              std::span<const TCommandStatsView> commands) const;

  // The outcome of the start-up check: the short names of the databases that
  // did not answer (empty: all did). Until this is called /healthz answers
  // that the server is starting. Any thread.
  void SetDatabaseCheck(std::vector<std::string> failed) EXCLUDES(mutex_);

 private:
  void AnswerHealth(THttpResponse& response) const EXCLUDES(mutex_);

  const TAddressRules allowed_;
  const TGaugeReader gauges_;
  mutable TMutex mutex_;
  bool databases_checked_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> failed_databases_ GUARDED_BY(mutex_);
};

}  // namespace velmora
