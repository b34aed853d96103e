#pragma once
// The configuration file: name=value lines, read once at start-up and read
// without locks afterwards. All texts are host text (Windows-1252).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

inline constexpr int kMaxDatabases = 100;
inline constexpr int kMaxApplications = 100;

struct TDatabaseDescriptor {
  std::string type;    // driver protocol name: "sqlite-3", "mysql-5", ...
  std::string server;  // host, host:port or [v6]:port
  std::string name;    // database name or SQLite file path
  std::string user;
  std::string password;  // never logged
  std::string backup_folder;
};

struct TApplicationDescriptor {
  std::string application_name;
  std::string user_database;
  std::string user_table;
  std::string user_name_field;
  std::string user_password_field;
};

struct TServerSettings {
  bool file_read = false;             // the configuration file could be read
  std::string html_directory;         // as written; empty means the executable's folder
  std::string port_text;              // the Port value as written
  std::optional<std::uint16_t> port;  // set when Port converts to 1..65535
  std::string smtp_server;
  int smtp_port = 25;
  std::string smtp_user;
  std::string smtp_password;  // never logged
  int database_count = 0;
  int application_count = 0;
  std::string user_database, user_table, user_name_field, user_password_field;
  std::string backup_time;
  bool default_compress_and_encrypt = false;
  bool debug = false;

  // Settings of this implementation (not in the desktop design).
  std::string transport_key_text;  // 40 hex digits as written; never logged
  std::optional<std::array<std::uint8_t, 20>> transport_key;
  std::uint64_t max_request_size = 256ull * 1024 * 1024;
  int mysql_read_timeout = 300;  // seconds
  // Live HTTP sessions at most; starting one more ends the least recently
  // joined first.
  std::uint64_t max_http_sessions = 100000;
  // Physical connections kept open per database after their release, for
  // reuse by a later obtain; 0 opens and closes one for every obtain.
  int max_idle_connections = 64;
  // Threads that serve HTTP connections (RequestThreads); 0: two per
  // processor, at least four. More are started while some are held up by
  // slow requests.
  int request_threads = 0;
  // SMTPStartTLS: the mail connection is upgraded with STARTTLS and the
  // server's certificate verified before anything else (the login above
  // all) is sent; a server without STARTTLS is not used.
  bool smtp_start_tls = false;
  // SMTPTimeout: seconds one send may take, connect to disconnect, before it
  // counts as failed.
  int smtp_timeout = 120;
  // SMTPCAFile: certificate authorities (PEM) trusted for STARTTLS instead
  // of the system's; empty for the system's.
  std::string smtp_ca_file;
  // BackupArchiver: the program that packs the backups; empty: "rar" when
  // it is on the search path, else "velmora-rar".
  std::string backup_archiver;
  // MonitorAllowFrom: the clients allowed to read /healthz and /metrics, as
  // written: addresses and address/prefix-length blocks, IPv4 or IPv6,
  // separated by commas (requests/Monitor.h reads it). Empty allows no one.
  std::string monitor_allow_from = "127.0.0.1, ::1";

  // Entries 1..100 (index 0 unused); entries past the counts are empty.
  std::array<TDatabaseDescriptor, kMaxDatabases + 1> databases;
  std::array<TApplicationDescriptor, kMaxApplications + 1> applications;

  // What the reading had to say (counts capped, bad key, ...), for the log.
  std::vector<std::string> notes;
};

// Parsed name=value lines. Names compare without regard to letter case; the
// first line with a name counts; a missing name reads as "".
class TIniFile {
 public:
  // `text` is host text; lines end at CR LF, CR or LF.
  explicit TIniFile(std::string_view text);
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> values_;  // lower-cased name -> first value
};

// Reads the settings from the file's bytes (byte-order marks honoured).
TServerSettings ParseConfiguration(std::string_view file_bytes);

// Reads `path`; a file that cannot be read gives defaults with file_read false.
TServerSettings ReadConfiguration(const std::string& path);

}  // namespace velmora
