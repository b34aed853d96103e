/*
 * Reads the server settings from an INI-style file. ReadConfiguration loads the bytes, and
 * ParseConfiguration decodes them into a TIniFile of case-insensitive name=value pairs, then fills
 * TServerSettings key by key. A value that is invalid or out of range leaves the default in place
 * and adds a readable entry to notes. The settings that do not depend on counts are read first.
 * The database, user table and application keys are skipped entirely when DatabaseCount is not a
 * number.
 */
#include "base/Config.h"

#include <fstream>
#include <iterator>
#include <unordered_map>

#include "text/CodePage.h"
#include "text/ValueText.h"

namespace velmora {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Both stored and looked-up names go through this table, so names match regardless of case.
  for (char& c : lower) c = static_cast<char>(LowerCaseTable[static_cast<std::uint8_t>(c)]);
  return lower;
}

std::optional<std::array<std::uint8_t, 20>> ParseKey(std::string_view hex) {
  // Exactly 40 hex digits of either case, two per byte with the high nibble first: "1f" gives 16 +
  // 15 = 31. Any other length or character rejects the whole key.
  if (hex.size() != 40) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 20> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = nibble(hex[2 * i]);
    int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

// A count key: not a number -> nullopt; below 0 reads none; above `limit`
// is capped, with a note.
std::optional<int> ReadCount(const TIniFile& ini, const char* key, int limit,
                             std::vector<std::string>* notes) {
  std::optional<std::int64_t> value = ParseInteger(ini.Value(key));
  if (!value) return std::nullopt;
  // Example: -3 gives 0 and a note, so the loops over the count read nothing; limit + 1 gives
  // limit and a note.
  if (*value < 0) {
    notes->push_back(std::string(key) + " " + std::to_string(*value) +
                     " is negative: no entries are read");
    return 0;
  }
  if (*value > limit) {
    notes->push_back(std::string(key) + " " + std::to_string(*value) + " is above " +
                     std::to_string(limit) + ": only the first " + std::to_string(limit) +
                     " entries are read");
    return limit;
  }
  return static_cast<int>(*value);
}

// Case-insensitive but exact: "YES" counts, " yes" or "y" do not, and a missing key reads as no.
bool IsYes(std::string_view value) { return Lower(value) == "yes"; }

// A whole number from `low` to `high` under `name`, when the file has it;
// otherwise `value` keeps its default and a note says why.
template <class TValue>
void ReadRange(const TIniFile& ini, std::string_view name, std::int64_t low, std::int64_t high,
               TValue& value, std::vector<std::string>& notes) {
  // An absent key is silent; a present one that fails adds a note. Example: MaxHttpSessions=0 is
  // below 1, so the default stays and a note is added.
  if (!ini.Has(name)) return;
  const std::optional<std::int64_t> number = ParseInteger(ini.Value(name));
  if (number && *number >= low && *number <= high) {
    value = static_cast<TValue>(*number);
  } else {
    notes.push_back(std::string(name) + " is not a number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ": the default is used");
  }
}

}  // namespace

// Lines end at CR, LF or CRLF, and lines without '=' are skipped. The name is everything before
// the first '=', lowercased but not trimmed, and the value is the rest as it stands, so "Port =
// 80" stores name "port " and value " 80".
TIniFile::TIniFile(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      // emplace keeps the first line of a name.
      values_.emplace(Lower(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    pos = end + 1;
    // Example: in "a=1\r\nb=2" the line ends at the CR at index 3, so pos becomes 4, and the LF
    // after it moves pos to 5; CRLF is one break.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++pos;
  }
}

std::string TIniFile::Value(std::string_view name) const {
  auto it = values_.find(Lower(name));
  // A missing name reads as an empty string; Has tells missing from empty.
  return it == values_.end() ? std::string() : it->second;
}

bool TIniFile::Has(std::string_view name) const { return values_.count(Lower(name)) != 0; }

TServerSettings ParseConfiguration(std::string_view file_bytes) {
  TServerSettings s;
  s.file_read = true;
  const TIniFile ini(DecodeTextToHost(file_bytes, /*utf8_without_bom=*/true));

  // Settings of this implementation first: they do not depend on the counts.
  s.transport_key_text = ini.Value("TransportKey");
  // An empty TransportKey is not parsed and adds no note; one that fails ParseKey adds a note.
  if (!s.transport_key_text.empty()) {
    s.transport_key = ParseKey(s.transport_key_text);
    if (!s.transport_key) {
      s.notes.push_back("TransportKey is not 40 hexadecimal digits: encryption is unavailable");
    }
  }
  if (ini.Has("MaxRequestSize")) {
    std::optional<std::int64_t> size = ParseInteger(ini.Value("MaxRequestSize"));
    // Zero, negative or non-numeric values keep the default.
    if (size && *size > 0) {
      s.max_request_size = static_cast<std::uint64_t>(*size);
    } else {
      s.notes.push_back("MaxRequestSize is not a positive number: the default is used");
    }
  }
  ReadRange(ini, "MaxHttpSessions", 1, 100000000, s.max_http_sessions, s.notes);
  if (ini.Has("DatabaseTimeout")) {
    std::optional<std::int64_t> seconds = ParseInteger(ini.Value("DatabaseTimeout"));
    if (seconds && *seconds > 0 && *seconds <= 86400) {
      s.mysql_read_timeout = static_cast<int>(*seconds);
    } else {
      s.notes.push_back(
          "DatabaseTimeout is not a number of seconds from 1 to 86400: the default is used");
    }
  }
  ReadRange(ini, "RequestThreads", 0, 1024, s.request_threads, s.notes);
  ReadRange(ini, "MaxIdleConnections", 0, 1000, s.max_idle_connections, s.notes);
  s.smtp_start_tls = IsYes(ini.Value("SMTPStartTLS"));
  ReadRange(ini, "SMTPTimeout", 1, 86400, s.smtp_timeout, s.notes);
  s.smtp_ca_file = ini.Value("SMTPCAFile");
  s.backup_archiver = ini.Value("BackupArchiver");
  if (ini.Has("MonitorAllowFrom")) s.monitor_allow_from = ini.Value("MonitorAllowFrom");

  s.html_directory = ini.Value("HTMLDirectory");
  s.port_text = ini.Value("Port");
  // An invalid Port keeps the default without a note; the raw text is still kept in port_text.
  if (std::optional<std::int64_t> port = ParseInteger(s.port_text);
      port && *port > 0 && *port <= 65535) {
    s.port = static_cast<std::uint16_t>(*port);
  }
  s.smtp_server = ini.Value("SMTPServer");
  if (std::optional<std::int64_t> port = ParseInteger(ini.Value("SMTPPort"));
      port && *port > 0 && *port <= 65535) {
    s.smtp_port = static_cast<int>(*port);
  }
  s.smtp_user = ini.Value("SMTPUser");
  s.smtp_password = ini.Value("SMTPPassword");

  // A DatabaseCount that is not a number ends the reading: every key below
  // keeps its default.
  std::optional<int> database_count = ReadCount(ini, "DatabaseCount", kMaxDatabases, &s.notes);
  if (!database_count) {
    s.notes.push_back(
        "DatabaseCount is missing or not a number: no databases, user tables, "
        "applications or switches were read");
    return s;
  }
  s.database_count = *database_count;
  // Entries are numbered from 1, so DatabaseType1 to DatabaseTypeN fill databases[1] to
  // databases[N], with N capped at kMaxDatabases by ReadCount.
  for (int i = 1; i <= s.database_count; ++i) {
    const std::string n = std::to_string(i);
    TDatabaseDescriptor& d = s.databases[i];
    d.type = ini.Value("DatabaseType" + n);
    d.server = ini.Value("DatabaseServerIP" + n);
    d.name = ini.Value("DatabaseName" + n);
    d.user = ini.Value("DatabaseUser" + n);
    d.password = ini.Value("DatabasePassword" + n);
    d.backup_folder = ini.Value("BackupFolder" + n);
  }

  s.user_database = ini.Value("UserDatabase");
  s.user_table = ini.Value("UserTable");
  s.user_name_field = ini.Value("UserNameField");
  s.user_password_field = ini.Value("UserPasswordField");
  s.backup_time = ini.Value("DatabaseBackupTime");

  // Unlike DatabaseCount, a non-numeric ApplicationCount reads as zero applications, and the keys
  // after it are still read.
  s.application_count = ReadCount(ini, "ApplicationCount", kMaxApplications, &s.notes).value_or(0);
  for (int i = 1; i <= s.application_count; ++i) {
    const std::string n = std::to_string(i);
    TApplicationDescriptor& a = s.applications[i];
    a.application_name = ini.Value("ApplicationName" + n);
    a.user_database = ini.Value("UserDatabase" + n);
    a.user_table = ini.Value("UserTable" + n);
    a.user_name_field = ini.Value("UserNameField" + n);
    a.user_password_field = ini.Value("UserPasswordField" + n);
  }

  s.default_compress_and_encrypt = IsYes(ini.Value("DefaultCompressAndEncrypt"));
  s.debug = IsYes(ini.Value("Debug"));
  return s;
}

TServerSettings ReadConfiguration(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened or read returns plain defaults without ParseConfiguration, so
  // file_read is not set and no notes are added.
  if (!in) return TServerSettings{};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return TServerSettings{};
  return ParseConfiguration(bytes);
}

}  // namespace velmora
