/*
 * Runs the Python inspector as a child process, reads its standard output as JSON and copies the
 * report into plain structs that tests compare with what the writer produced. RunProcess spawns
 * without a shell and drains stdout and stderr together; RunXlsInspect calls it, ParseJson builds
 * a TJsonValue tree, and each field is then read by name. A lookup of an absent member yields a
 * shared null value, so anything the report leaves out (such as the workbook part under
 * --cfb-only) ends up as 0, an empty string, false or an empty list rather than an error.
 */
#pragma once
// Test helper: what independent readers (olefile and xlrd, run through
// tests/tools/xls_inspect.py with /usr/bin/python3) see in a file, parsed
// into plain structs. Also a scratch folder, whole-file I/O and a CRC-32 to
// compare stream bytes with what olefile reports. Header-only; tests only.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TempDir.h"

// Handed to posix_spawn so each child inherits the test's own environment.
extern char** environ;

namespace velmora::inspect {

// ------------------------------------------------------------------ JSON --

// A parsed JSON value. Strings hold UTF-8. Object members keep their order.
class TJsonValue {
 public:
  enum class TKind { kNull, kBool, kNumber, kString, kArray, kObject };

  // Only the fields matching kind are filled; the others keep their defaults.
  TKind kind = TKind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<TJsonValue> items;  // arrays, and the values of objects
  // For objects, keys and items stay the same length, so index i pairs a key with its value.
  std::vector<std::string> keys;  // objects: the key of items[i]

  bool IsNull() const { return kind == TKind::kNull; }
  // Member `key` of an object; a null value when absent or not an object.
  const TJsonValue& operator[](std::string_view key) const {
    // Linear search; with duplicate keys the first one wins. Returning the shared null lets
    // lookups chain, as in j["a"]["b"], with no checks in between.
    if (kind != TKind::kObject) return Null();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return items[i];
    }
    return Null();
  }
  const TJsonValue& operator[](std::size_t index) const {
    // An index out of range gives the shared null instead of throwing.
    return index < items.size() ? items[index] : Null();
  }
  std::size_t size() const { return items.size(); }
  // llround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3; a value that is not a
  // number reads as 0.
  std::int64_t AsInt() const { return static_cast<std::int64_t>(std::llround(number)); }

 private:
  // A function-local static built on first use, so every failed lookup can return the same lasting
  // reference.
  static const TJsonValue& Null() {
    static const TJsonValue null_value;
    return null_value;
  }
};

namespace json_detail {

// Recursive-descent parser over a view of the input: pos_ is the next byte to read and error_ the
// message of the first failure, which ends the parse.
class TParser {
 public:
  explicit TParser(std::string_view in) : in_(in) {}

  // On failure pos_ is where parsing stopped: for "1 x" the number ends at byte 1, Space skips to
  // byte 2, and the message names byte 2 as trailing text.
  bool Parse(TJsonValue* out, std::string* error) {
    if (!Value(out, 0)) {
      *error = "JSON error at byte " + std::to_string(pos_) + ": " + error_;
      return false;
    }
    Space();
    if (pos_ != in_.size()) {
      *error = "JSON error at byte " + std::to_string(pos_) + ": trailing text";
      return false;
    }
    return true;
  }

 private:
  // Records the message and returns false, so callers can write return Fail(...).
  bool Fail(const char* what) {
    error_ = what;
    return false;
  }
  void Space() {
    while (pos_ < in_.size() && std::strchr(" \t\r\n", in_[pos_]) != nullptr) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return Fail("bad literal");
    pos_ += word.size();
    return true;
  }
  // Checks that four characters remain before reading, then shifts each digit in: "00e9" gives
  // 0xE9, with pos_ left after the last digit read.
  bool Hex4(std::uint32_t* out) {
    if (pos_ + 4 > in_.size()) return Fail("short \\u escape");
    *out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      *out <<= 4;
      if (c >= '0' && c <= '9')
        *out |= c - '0';
      else if (c >= 'a' && c <= 'f')
        *out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        *out |= c - 'A' + 10;
      else
        return Fail("bad \\u escape");
    }
    return true;
  }
  // Encodes one code point in 1 to 4 bytes; 0xE9 gives C3 A9 (0xC0 | 3, then 0x80 | 0x29).
  static void AppendUtf8(std::string* s, std::uint32_t cp) {
    if (cp < 0x80) {
      *s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *s += static_cast<char>(0xC0 | (cp >> 6));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *s += static_cast<char>(0xE0 | (cp >> 12));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *s += static_cast<char>(0xF0 | (cp >> 18));
      *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Called with pos_ on the opening quote; leaves pos_ just past the closing one. Bytes other than
  // escapes are copied as they are.
  bool String(std::string* out) {
    ++pos_;  // opening quote
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and reports an unterminated string.
      if (pos_ >= in_.size()) break;
      char e = in_[pos_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            std::uint32_t low = 0;
            if (!Hex4(&low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }
  bool Value(TJsonValue* out, int depth) {
    // Caps recursion so deeply nested input fails with a message instead of exhausting the stack.
    if (depth > 200) return Fail("nested too deeply");
    Space();
    if (pos_ >= in_.size()) return Fail("unexpected end");
    char c = in_[pos_];
    if (c == '{') {
      out->kind = TJsonValue::TKind::kObject;
      ++pos_;
      Space();
      // The comma expression skips the closing brace and reports success; an empty object keeps no
      // keys.
      if (pos_ < in_.size() && in_[pos_] == '}') return ++pos_, true;
      for (;;) {
        Space();
        if (pos_ >= in_.size() || in_[pos_] != '"') return Fail("expected a key");
        std::string key;
        if (!String(&key)) return false;
        Space();
        if (pos_ >= in_.size() || in_[pos_] != ':') return Fail("expected ':'");
        ++pos_;
        TJsonValue value;
        if (!Value(&value, depth + 1)) return false;
        // Key and value are stored only once both have parsed, which keeps keys and items aligned.
        out->keys.push_back(std::move(key));
        out->items.push_back(std::move(value));
        Space();
        if (pos_ < in_.size() && in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < in_.size() && in_[pos_] == '}') return ++pos_, true;
        return Fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      out->kind = TJsonValue::TKind::kArray;
      ++pos_;
      Space();
      if (pos_ < in_.size() && in_[pos_] == ']') return ++pos_, true;
      for (;;) {
        TJsonValue value;
        if (!Value(&value, depth + 1)) return false;
        out->items.push_back(std::move(value));
        Space();
        if (pos_ < in_.size() && in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < in_.size() && in_[pos_] == ']') return ++pos_, true;
        return Fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      out->kind = TJsonValue::TKind::kString;
      return String(&out->text);
    }
    // The kind is set before Literal checks the rest of the word; a bad literal fails the whole
    // parse anyway.
    if (c == 't') return out->kind = TJsonValue::TKind::kBool, out->boolean = true, Literal("true");
    // boolean keeps its default of false.
    if (c == 'f') return out->kind = TJsonValue::TKind::kBool, Literal("false");
    // kind stays kNull from the default.
    if (c == 'n') return Literal("null");
    // Numbers (Python also writes NaN and Infinity, which tests never need).
    std::size_t start = pos_;
    while (pos_ < in_.size() && std::strchr("+-0123456789.eE", in_[pos_]) != nullptr) ++pos_;
    // Scans the characters a number may use, then lets strtod decide; it must consume the whole
    // run, so "1-2" fails as a bad number.
    if (start == pos_) return Fail("unexpected character");
    std::string number(in_.substr(start, pos_ - start));
    char* end = nullptr;
    out->kind = TJsonValue::TKind::kNumber;
    out->number = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return Fail("bad number");
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace json_detail

// Resets out first, because Value appends to items and keys and would otherwise mix in an earlier
// result.
inline bool ParseJson(std::string_view text, TJsonValue* out, std::string* error) {
  *out = TJsonValue{};
  return json_detail::TParser(text).Parse(out, error);
}

// ------------------------------------------------------------ utilities --

// CRC-32 as zlib computes it (xls_inspect.py reports it for every stream).
inline std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  // The table for the reflected polynomial is built once, on the first call.
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Starts from all ones and inverts at the end, so empty input gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The tests of the workbook name their scratch folder from here.
using test::TTempDir;

// Truncates any existing file; write errors are not reported.
inline void WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads every byte up to the end; a missing file gives an empty vector.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct TProcessResult {
  int exit_code = -1;  // -1 when the program could not run or was killed
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is a path, no shell involved) and collects its
// standard output and error.
inline TProcessResult RunProcess(const std::vector<std::string>& argv) {
  TProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child; the dup2 copies onto 1 and 2 are the ones
  // that survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends at once; otherwise read would never see end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    // Polls both pipes, so a child that fills one of them while the other stays idle cannot stall
    // the read loop.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // A negative fd makes poll skip the entry; end of file or a real read error closes that
          // stream, while EINTR just tries again on the next round.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal keeps exit_code at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  } else {
    // posix_spawn returns the error number rather than setting errno.
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return result;
}

// Debian's Python, which sees python3-olefile, -xlrd and -xlwt.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Runs `script` (Python source) with the system Python and `args`.
inline TProcessResult RunPython(const std::string& script,
                                const std::vector<std::string>& args = {}) {
  // With -c, the script sees "-c" as sys.argv[0], followed by args.
  std::vector<std::string> argv{kSystemPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// ---------------------------------------------------------- inspection --

struct TInspectStream {
  std::string path;  // storages joined with '/', e.g. "_VBA_PROJECT_CUR/VBA/dir"
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

struct TInspectFont {
  std::string name;
  bool bold = false;
  bool italic = false;
  int height = 0;  // twips
  int colour_index = 0;
};

struct TInspectCell {
  int row = 0;
  int col = 0;
  std::string type;  // "text", "number", "date", "boolean", "error", "blank"
  TJsonValue value;  // string, number, bool (errors as "#DIV/0!" etc.), null
  int xf = 0;
  std::string format;  // the number format string of the cell's XF
  TInspectFont font;
};

struct TInspectColumn {
  int col = 0;
  int width = 0;  // 1/256 of a character
  bool hidden = false;
};

struct TInspectSheet {
  std::string name;
  int nrows = 0;
  int ncols = 0;
  std::vector<TInspectCell> cells;  // row by row, left to right
  std::vector<TInspectColumn> colwidths;
  TJsonValue merged;  // [[first_row, last_row+1, first_col, last_col+1], ...]

  // The cell at (row, col), or nullptr when xlrd saw none there.
  const TInspectCell* Cell(int row, int col) const {
    // Linear search over the cells; the first match wins.
    for (const TInspectCell& c : cells) {
      if (c.row == row && c.col == col) return &c;
    }
    return nullptr;
  }
};

struct TInspectName {
  std::string name;
  int scope = -1;  // -1 workbook-wide, else the sheet index
  bool hidden = false;
  bool builtin = false;
  std::string formula;  // xlrd's text of the evaluated formula (empty when none)
  TJsonValue result;    // xlrd's value of the result
};

struct TXlsInspection {
  bool ok = false;
  std::string error;  // the readers' complaint (or the harness's) when !ok
  TJsonValue json;    // the whole report

  int major_version = 0;
  int sector_size = 0;
  std::vector<TInspectStream> streams;
  std::vector<std::string> storages;
  // Workbook part (absent with cfb_only).
  int biff_version = 0;  // 80 for BIFF8, 50 for BIFF5
  int datemode = 0;
  std::vector<TInspectSheet> sheets;
  std::vector<TInspectName> names;

  // Exact path match, or nullptr when olefile listed no such stream.
  const TInspectStream* Stream(std::string_view path) const {
    for (const TInspectStream& s : streams) {
      if (s.path == path) return &s;
    }
    return nullptr;
  }
};

inline std::string XlsInspectScript() {
  // The script path rests on VELMORA_SOURCE_DIR, so it does not depend on the working directory.
  return std::string(VELMORA_SOURCE_DIR) + "/tests/tools/xls_inspect.py";
}

// What olefile (and unless `cfb_only`, xlrd) see in the file at `path`.
inline TXlsInspection RunXlsInspect(const std::string& path, bool cfb_only = false) {
  TXlsInspection r;
  std::vector<std::string> argv{kSystemPython, XlsInspectScript()};
  if (cfb_only) argv.push_back("--cfb-only");
  argv.push_back(path);
  TProcessResult run = RunProcess(argv);
  // Any non-zero code counts as failure, including -1 for a child that could not start or died by
  // a signal; stderr is used as the message when it has text.
  if (run.exit_code != 0) {
    r.error =
        run.err.empty() ? "xls_inspect.py exited with " + std::to_string(run.exit_code) : run.err;
    return r;
  }
  // ParseJson fills r.error, with the byte position, when the output is malformed.
  if (!ParseJson(run.out, &r.json, &r.error)) return r;
  const TJsonValue& j = r.json;
  r.major_version = static_cast<int>(j["major_version"].AsInt());
  r.sector_size = static_cast<int>(j["sector_size"].AsInt());
  for (const TJsonValue& s : j["streams"].items) {
    // A CRC up to 0xFFFFFFFF is held exactly by both the double and the int64, so the casts keep
    // it intact.
    r.streams.push_back({s["path"].text, static_cast<std::uint64_t>(s["size"].AsInt()),
                         static_cast<std::uint32_t>(s["crc32"].AsInt())});
  }
  for (const TJsonValue& s : j["storages"].items) r.storages.push_back(s.text);
  r.biff_version = static_cast<int>(j["biff_version"].AsInt());
  r.datemode = static_cast<int>(j["datemode"].AsInt());
  for (const TJsonValue& s : j["sheets"].items) {
    TInspectSheet sheet;
    sheet.name = s["name"].text;
    sheet.nrows = static_cast<int>(s["nrows"].AsInt());
    sheet.ncols = static_cast<int>(s["ncols"].AsInt());
    for (const TJsonValue& c : s["cells"].items) {
      TInspectCell cell;
      cell.row = static_cast<int>(c["row"].AsInt());
      cell.col = static_cast<int>(c["col"].AsInt());
      cell.type = c["type"].text;
      // Copied as raw JSON, since its type depends on the cell type.
      cell.value = c["value"];
      cell.xf = static_cast<int>(c["xf"].AsInt());
      cell.format = c["format"].text;
      const TJsonValue& f = c["font"];
      // A cell with no font object gets an empty name, false flags and zeros.
      cell.font = {f["name"].text, f["bold"].boolean, f["italic"].boolean,
                   static_cast<int>(f["height"].AsInt()),
                   static_cast<int>(f["colour_index"].AsInt())};
      sheet.cells.push_back(std::move(cell));
    }
    for (const TJsonValue& w : s["colwidths"].items) {
      sheet.colwidths.push_back({static_cast<int>(w["col"].AsInt()),
                                 static_cast<int>(w["width"].AsInt()), w["hidden"].boolean});
    }
    // Kept as raw JSON lists.
    sheet.merged = s["merged"];
    r.sheets.push_back(std::move(sheet));
  }
  for (const TJsonValue& n : j["names"].items) {
    r.names.push_back({n["name"].text, static_cast<int>(n["scope"].AsInt()), n["hidden"].boolean,
                       n["builtin"].boolean, n["formula"].text, n["result"]});
  }
  // ok is set only after every field has been read; any earlier return leaves it false.
  r.ok = true;
  return r;
}

}  // namespace velmora::inspect
