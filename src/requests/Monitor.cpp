/*
 * Answers the monitoring paths. Answer first checks the client against TAddressRules, which Parse
 * turns into 16-byte blocks (IPv4 held in its IPv4-mapped IPv6 form, so one comparison covers both
 * families). /healthz then reports the database-check state that SetDatabaseCheck stores under the
 * mutex. /metrics reads each command's stats, the process counters and the gauges, and renders
 * them as Prometheus text. Until SetDatabaseCheck runs, /healthz answers 503.
 */
#include "requests/Monitor.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "base/Log.h"
#include "text/Tools.h"

namespace velmora {

namespace {

constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Only blanks and tabs are trimmed, so an entry holding another control byte does not parse and
// lands in bad_entries as written.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Replaces the status, type, file and body together, so nothing from an earlier answer remains in
// the response.
void SetPlain(THttpResponse& response, int status, std::string_view content_type,
              std::string body) {
  response.status = status;
  response.content_type = std::string(content_type);
  response.file.Reset();
  response.body = std::move(body);
}

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The shortest text that reads back as `value`; `format` fixed for bucket
// bounds ("0.0005", not "5e-04").
void AppendNumber(std::string& out, double value,
                  std::chars_format format = std::chars_format::general) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  out.append(buffer, result.ptr);
}

void AppendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// "# HELP name help\n# TYPE name type\n".
void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A metric of one unlabelled sample.
void AppendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::uint64_t value) {
  AppendHeader(out, name, type, help);
  out.append(name).append(" ");
  AppendNumber(out, value);
  out += '\n';
}

void AppendCommandLabel(std::string& out, std::string_view command) {
  out.append("command=\"");
  AppendLabelValue(out, command);
  out += '"';
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> TAddressRules::ReadAddress(std::string_view text,
                                                                       bool* is_ipv4) {
  // Everything from "%" on is dropped, so "fe80::1%eth0" reads as fe80::1; Parse refuses such
  // entries on its own, while Allows accepts a client address with a zone.
  const std::string address(text.substr(0, text.find('%')));  // a zone names no address
  std::array<std::uint8_t, 16> bytes{};
  in_addr ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &ipv4, 4);
    *is_ipv4 = true;
    return bytes;
  }
  in6_addr ipv6{};
  if (::inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) {
    std::memcpy(bytes.data(), &ipv6, 16);
    *is_ipv4 = false;
    return bytes;
  }
  return std::nullopt;
}

TAddressRules TAddressRules::Parse(std::string_view text, std::vector<std::string>* bad_entries) {
  TAddressRules rules;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    // The entry without a comma after it empties the text and ends the loop; a trailing or doubled
    // comma yields an empty entry, which is skipped rather than reported.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;

    const std::size_t slash = entry.find('/');
    bool is_ipv4 = false;
    const auto address = ReadAddress(entry.substr(0, slash), &is_ipv4);
    // An entry whose address did not read is rejected below anyway, so the width picked for it
    // does not matter.
    const int width = is_ipv4 ? 32 : 128;
    int prefix = width;
    bool good = address.has_value() && entry.substr(0, slash).find('%') == std::string_view::npos;
    if (good && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      good = !digits.empty() && parsed.ec == std::errc() &&
             parsed.ptr == digits.data() + digits.size() && prefix >= 0 && prefix <= width;
    }
    if (!good) {
      if (bad_entries != nullptr) bad_entries->emplace_back(entry);
      continue;
    }
    rules.blocks_.push_back(TBlock{*address, is_ipv4 ? prefix + 96 : prefix});
  }
  return rules;
}

bool TAddressRules::Allows(std::string_view client_address) const {
  bool is_ipv4 = false;
  const auto address = ReadAddress(client_address, &is_ipv4);
  if (!address) return false;
  for (const TBlock& block : blocks_) {
    // The prefix is split into whole bytes compared with memcmp and a partial byte compared under
    // a mask. For 108 bits, whole is 13 and rest is 4, and the mask is 0xFF00 >> 4 = 0x0FF0, cut
    // to 0xF0. A prefix of 0 compares nothing and so matches any readable address.
    const int whole = block.prefix_bits / 8;
    const int rest = block.prefix_bits % 8;
    if (std::memcmp(address->data(), block.address.data(), static_cast<std::size_t>(whole)) != 0) {
      continue;
    }
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF00 >> rest);
      const std::size_t at = static_cast<std::size_t>(whole);
      if (((*address)[at] & mask) != (block.address[at] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string MetricsText(std::span<const TCommandStatsView> commands,
                        const Metrics::TProcessCounters& counters, const TMonitorGauges& gauges) {
  // Each command's stats are read once, so its counts and its histogram in this document come from
  // the same snapshot.
  std::vector<TRequestStats::TSnapshot> snapshots;
  snapshots.reserve(commands.size());
  for (const TCommandStatsView& command : commands) snapshots.push_back(command.stats->Read());

  std::string out;
  // Only a size estimate to spare regrowth; the text may grow past it.
  out.reserve(4096 + commands.size() * 1536);
  AppendHeader(out, "velmora_requests_total", "counter",
               "Requests answered, by command and HTTP status (commands report their own "
               "errors inside the answer).");
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const TRequestStats::TSnapshot& snapshot = snapshots[c];
    // Zero counts are left out; status slots past kCountedStatuses are labelled "other".
    for (std::size_t s = 0; s < snapshot.by_status.size(); ++s) {
      if (snapshot.by_status[s] == 0) continue;
      out.append("velmora_requests_total{");
      AppendCommandLabel(out, commands[c].command);
      out.append(",status=\"");
      out.append(s < kCountedStatuses.size() ? std::to_string(kCountedStatuses[s]) : "other");
      out.append("\"} ");
      AppendNumber(out, snapshot.by_status[s]);
      out += '\n';
    }
  }

  AppendHeader(out, "velmora_request_duration_seconds", "histogram",
               "Time from a request's complete header and body to its answer being ready, by "
               "command.");
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const TRequestStats::TSnapshot& snapshot = snapshots[c];
    std::uint64_t cumulative = 0;
    // Bucket counts are summed as they are written, because the format wants cumulative counts:
    // buckets {3, 2, 1} under two bounds print 3, 5 and 6, the last with le="+Inf".
    for (std::size_t b = 0; b < snapshot.buckets.size(); ++b) {
      cumulative += snapshot.buckets[b];
      out.append("velmora_request_duration_seconds_bucket{");
      AppendCommandLabel(out, commands[c].command);
      out.append(",le=\"");
      if (b < kLatencyBounds.size()) {
        AppendNumber(out, kLatencyBounds[b], std::chars_format::fixed);
      } else {
        out.append("+Inf");
      }
      out.append("\"} ");
      AppendNumber(out, cumulative);
      out += '\n';
    }
    out.append("velmora_request_duration_seconds_sum{");
    AppendCommandLabel(out, commands[c].command);
    out.append("} ");
    // The sum is reported in seconds: 1500000000 ns prints as 1.5.
    AppendNumber(out, static_cast<double>(snapshot.nanoseconds) / 1e9);
    out.append("\nvelmora_request_duration_seconds_count{");
    AppendCommandLabel(out, commands[c].command);
    out.append("} ");
    AppendNumber(out, snapshot.count);
    out += '\n';
  }

  AppendSingle(out, "velmora_http_received_bytes_total", "counter",
               "Bytes read from HTTP clients, headers included.", counters.bytes_in);
  AppendSingle(out, "velmora_http_sent_bytes_total", "counter",
               "Bytes written to HTTP clients, headers included.", counters.bytes_out);
  AppendSingle(out, "velmora_http_sessions", "gauge", "Live HTTP sessions.", gauges.http_sessions);
  AppendSingle(out, "velmora_login_sessions", "gauge", "Logged-in sessions.",
               gauges.login_sessions);
  AppendSingle(out, "velmora_pool_slots", "gauge", "Slots of the database connection pool.",
               gauges.pool_slots);
  AppendSingle(out, "velmora_pool_slots_in_use", "gauge",
               "Pool slots holding or opening a database connection.", gauges.pool_slots_in_use);
  AppendSingle(out, "velmora_pool_slots_high_water", "gauge",
               "Most pool slots in use at once since the server started.",
               gauges.pool_slots_high_water);
  AppendSingle(out, "velmora_log_queue_lines", "gauge", "Log lines waiting to be written.",
               gauges.log_queue_lines);
  AppendSingle(out, "velmora_log_dropped_lines_total", "counter",
               "Log lines dropped because the log queue was full.", gauges.log_dropped_lines);
  AppendSingle(out, "velmora_backups_total", "counter", "Database backups run.",
               counters.backups_run);
  AppendSingle(out, "velmora_backup_failures_total", "counter", "Database backups that failed.",
               counters.backups_failed);
  AppendSingle(out, "velmora_mails_sent_total", "counter", "Mails handed to the SMTP server.",
               counters.mails_sent);
  AppendSingle(out, "velmora_mail_failures_total", "counter", "Mails that could not be sent.",
               counters.mails_failed);
  AppendHeader(out, "velmora_build_info", "gauge", "The server's version.");
  // The version is carried as a label on a sample whose value is always 1.
  out.append("velmora_build_info{version=\"").append(VersionText()).append("\"} 1\n");
  return out;
}

TMonitor::TMonitor(TAddressRules allowed, TGaugeReader gauges)
    : allowed_(std::move(allowed)), gauges_(std::move(gauges)) {}

void TMonitor::SetDatabaseCheck(std::vector<std::string> failed) {
  // The flag and the list change under one lock, so AnswerHealth never sees the check as done with
  // a stale list.
  TMutexLock lock(mutex_);
  databases_checked_ = true;
  failed_databases_ = std::move(failed);
}

void TMonitor::AnswerHealth(THttpResponse& response) const {
  // The text is built under the lock; the response is filled after the lock is released.
  std::string problem;
  {
    TMutexLock lock(mutex_);
    if (!databases_checked_) {
      problem = "starting: databases not checked yet";
    } else if (!failed_databases_.empty()) {
      problem = "databases failed the start-up check:";
      for (std::size_t i = 0; i < failed_databases_.size(); ++i) {
        // Names are joined after a colon, separated by commas: {"a", "b"} gives "databases failed
        // the start-up check: a, b".
        problem.append(i == 0 ? " " : ", ").append(failed_databases_[i]);
      }
    }
  }
  if (problem.empty()) {
    SetPlain(response, 200, "text/plain", "ok");
  } else {
    SetPlain(response, 503, "text/plain", std::move(problem) + "\n");
  }
}

void TMonitor::Answer(const THttpRequest& request, THttpResponse& response,
                      std::span<const TCommandStatsView> commands) const {
  // The header is added before the address check, so the 403 answer carries it too.
  response.headers.emplace_back("Cache-Control", "no-store");
  if (!allowed_.Allows(request.client_address)) {
    WriteLog({"Error: ", request.path, " refused for ", request.client_address,
              " (not in MonitorAllowFrom)"});
    SetPlain(response, 403, "text/plain", "Forbidden\n");
    return;
  }
  if (request.path == "/healthz") {
    AnswerHealth(response);
    return;
  }
  // Without a gauge reader every gauge reports 0.
  const TMonitorGauges gauges = gauges_ ? gauges_() : TMonitorGauges{};
  SetPlain(response, 200, kMetricsContentType, MetricsText(commands, Metrics::Read(), gauges));
}

}  // namespace velmora
