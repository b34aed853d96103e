#include "workbook/XlsReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "text/CodePage.h"
#include "workbook/Cfb.h"
#include "workbook/XlsBytes.h"
#include "workbook/XlsGlobalsReader.h"
#include "workbook/XlsReadState.h"
#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsSheetReader.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;

// Substream states.
enum class TState { kOutside, kGlobals, kWorksheet, kChart };

class TXLSReader {
 public:
  // `discard_consumed`: the stream's memory belongs to this open and the
  // pages of records already read may be given back to the system.
  TXLSReader(TXLSWorkbook& workbook, std::span<const std::uint8_t> stream, bool discard_consumed)
      : state_(workbook, stream.size()),
        stream_(stream),
        bytes_(stream),
        discard_consumed_(discard_consumed) {}

  int Read() {
    int result = ReadRecords();
    state_.ReleaseSharedStrings();
    return result;
  }

  bool Biff8() const { return state_.Biff8(); }

  // Where the open is or stopped: the record being read (its header's offset
  // in the stream and its id; -1 past the last record), and why it failed.
  std::size_t AtOffset() const { return at_offset_; }
  int AtRecord() const { return at_record_; }
  const std::string& Failure() const { return state_.failure; }

 private:
  int ReadRecords() {
    TXLSRecord record;
    for (;;) {
      TXLSRecordReader::TStatus status = stream_.Next(&record);
      at_offset_ = record.offset;
      at_record_ = record.id;
      if (status == TXLSRecordReader::TStatus::kTruncated) {
        return state_.Failed("the record's body runs past the end of the stream");
      }
      if (status == TXLSRecordReader::TStatus::kEnd) break;
      if (discard_consumed_) DiscardBefore(record.offset);
      int result = Dispatch(record);
      if (result != 0) return result;
    }
    if (substream_ != TState::kOutside || !globals_.Done()) {
      at_offset_ = bytes_.size();
      at_record_ = -1;
      state_.failure = globals_seen_ ? "the stream ended inside a substream"
                                     : "the stream holds no workbook globals";
      return kXlsStreamEnded;
    }
    Finish();
    return kXlsOk;
  }

  // 0 to go on, else the open's result.
  int Dispatch(const TXLSRecord& r) {
    if (skip_depth_ > 0) {
      if (r.id == kBof) ++skip_depth_;
      if (r.id == kEof) --skip_depth_;
      return 0;
    }
    switch (substream_) {
      case TState::kOutside:
        if (r.id == kBof) return Bof(r);
        return 0;
      case TState::kGlobals:
        if (r.id == kBof) {
          globals_.End();
          return Bof(r);
        }
        if (r.id == kEof) {
          globals_.End();
          substream_ = TState::kOutside;
          return 0;
        }
        return globals_.Record(r);
      case TState::kWorksheet:
        if (r.id == kEof) {
          sheet_reader_.End();
          substream_ = TState::kOutside;
          return 0;
        }
        if (r.id == kBof) {  // an embedded chart
          sheet_reader_.EmbeddedChart();
          skip_depth_ = 1;
          return 0;
        }
        sheet_reader_.Record(r);
        return 0;
      case TState::kChart:
        if (r.id == kEof) substream_ = TState::kOutside;
        if (r.id == kBof) skip_depth_ = 1;
        return 0;
    }
    return 0;
  }

  // Gives back whole pages before `offset` (records already handled; what
  // is kept from them was copied). The model grows while the stream is read,
  // so this keeps the peak near the model's size plus one stream.
  void DiscardBefore(std::size_t offset) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
    std::uintptr_t begin = (base + discarded_ + kPage - 1) & ~(kPage - 1);
    std::uintptr_t end = (base + offset) & ~(kPage - 1);
    if (end <= begin || end - begin < kStep) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    discarded_ = end - base;
  }

  int Bof(const TXLSRecord& r) {
    if (r.body.size() < 4) {
      skip_depth_ = 1;
      return globals_seen_ ? 0 : state_.Failed("the first BOF record is shorter than 4 bytes");
    }
    std::uint16_t version = Get16(r.body.data());
    std::uint16_t type = Get16(r.body.data() + 2);
    if (!globals_seen_) {
      // The first substream must be the globals, in BIFF5 or BIFF8.
      if (type != kBofGlobals) return state_.Failed("the first substream is not the globals");
      if (version != kBiff5 && version != kBiff8) {
        return state_.Failed("unsupported BIFF version " + std::to_string(version));
      }
      globals_seen_ = true;
      state_.biff = version;
      state_.workbook.Formats().NumberFormats().ClearCustom();
      substream_ = TState::kGlobals;
      return 0;
    }
    if ((type == kBofWorksheet || type == kBofChart) && sheet_count_ < kXlsMaxReadSheets) {
      ++sheet_count_;
      IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
      while (sheets.Count() < sheet_count_) sheets.Add();
      if (type == kBofWorksheet) {
        substream_ = TState::kWorksheet;
        sheet_reader_.Begin(sheets.Item(sheet_count_));
      } else {
        substream_ = TState::kChart;
      }
      return 0;
    }
    skip_depth_ = 1;  // macro sheets, modules, a second globals
    return 0;
  }

  void Finish() {
    IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
    if (state_.active_tab >= 0 &&
        state_.active_tab < static_cast<int>(state_.boundsheet_positions.size()) &&
        state_.boundsheet_positions[state_.active_tab] > 0) {
      int position = state_.boundsheet_positions[state_.active_tab];
      sheets.SetActiveIndex(position - 1);
      sheets.Item(position)->SetSelected(true);
    } else if (sheets.Count() > 0) {
      sheets.SetActiveIndex(0);
    }
  }

  TXlsReadState state_;
  TXlsGlobalsReader globals_{state_};
  TXlsSheetReader sheet_reader_{state_};
  TXLSRecordReader stream_;
  std::span<const std::uint8_t> bytes_;
  bool discard_consumed_ = false;
  std::size_t discarded_ = 0;  // bytes of the stream before this may be gone
  TState substream_ = TState::kOutside;
  int skip_depth_ = 0;  // > 0 while skipping an unread substream
  bool globals_seen_ = false;
  std::size_t at_offset_ = 0;
  int at_record_ = -1;
  int sheet_count_ = 0;  // worksheet and chart substreams begun
};

// The workbook stream of a compound file or bare stream, and the name of
// the stream ("file" for a bare stream); false, with `*error` set, for
// kXlsNotWorkbook.
bool FindStream(std::span<const std::uint8_t> file, TCfbNode* root,
                std::span<const std::uint8_t>* stream, std::string* stream_name,
                TXLSReadError* error) {
  *error = TXLSReadError{"file", 0, -1, {}};
  if (CfbHasSignature(file)) {
    TCfbError damage;
    if (!CfbRead(file, root, &damage)) {
      error->offset = damage.offset;
      error->message = "damaged compound file: " + damage.message;
      return false;
    }
    for (const char16_t* name : {u"Workbook", u"Book"}) {
      const TCfbNode* node = CfbFindChild(*root, name);
      if (node && !node->is_storage) {
        *stream = node->data;
        *stream_name = Utf16ToUtf8(name);
        return true;
      }
    }
    error->message = "the compound file holds no Workbook or Book stream";
    return false;
  }
  // A bare stream: a BOF record header with a body of 4 to 30 bytes.
  if (file.size() < 4 || Get16(file.data()) != kBof) {
    error->message = "neither a compound file nor a workbook stream";
    return false;
  }
  std::uint16_t length = Get16(file.data() + 2);
  if (length < 4 || length > 30) {
    error->record_id = kBof;
    error->message = "a bare stream whose BOF record is " + std::to_string(length) + " bytes long";
    return false;
  }
  *stream = file;
  *stream_name = "file";
  return true;
}

// Moves the macro storage and the controls stream out of the opened file.
void KeepCarriedOver(TXLSWorkbook& workbook, TCfbNode* root, bool biff8) {
  const char16_t* macro_name = biff8 ? u"_VBA_PROJECT_CUR" : u"_VBA_PROJECT";
  TXLSCarriedOver& carried = workbook.CarriedOver();
  for (TCfbNode& child : root->children) {
    if (child.is_storage && CfbCompareNames(child.name, macro_name) == 0) {
      carried.macro_storage = std::move(child);
    } else if (!child.is_storage && CfbCompareNames(child.name, u"Ctls") == 0) {
      carried.controls = std::move(child);
    }
  }
}

}  // namespace

namespace {

// Stream copies from this size on give back the pages of records already
// read. Smaller ones are kept whole: the server has glibc serve blocks below
// 32 MiB from its heap and keep freed memory, so the next open reuses a
// small copy's pages, and giving them back only makes the kernel fault them
// in again; the copy adds at most this much to an open's peak.
constexpr std::size_t kDiscardFrom = std::size_t{32} << 20;

// A mapped file, unmapped by Release or at the end of its scope.
// A file's bytes, read whole. Read, not mapped: a mapped file that another
// process shortens while it is read would end the server with SIGBUS.
struct TFileMapping {
  std::vector<std::uint8_t> bytes;
  void Release() { std::vector<std::uint8_t>().swap(bytes); }
};

// `mapping`, when given, holds `file` and is released once the container has
// been read, so that the file and the streams taken from it are not held
// together.
int ReadWorkbook(TXLSWorkbook& workbook, std::span<const std::uint8_t> file, TFileMapping* mapping,
                 int* format, TXLSReadError* error) {
  TXLSReadError unused;
  if (!error) error = &unused;
  TCfbNode root;
  std::span<const std::uint8_t> stream;
  std::string stream_name;
  if (!FindStream(file, &root, &stream, &stream_name, error)) return kXlsNotWorkbook;
  if (mapping && stream.data() != file.data()) mapping->Release();
  std::optional<TXLSReader> reader;
  int result = kXlsFailed;
  try {
    workbook.ResetContent();
    // A stream copied out of the container is this open's own memory; one
    // below kDiscardFrom is kept whole (see there).
    reader.emplace(workbook, stream,
                   mapping && stream.data() != file.data() && stream.size() >= kDiscardFrom);
    result = reader->Read();
    if (result == kXlsOk) {
      KeepCarriedOver(workbook, &root, reader->Biff8());
      if (format) *format = reader->Biff8() ? kXlsFormatBiff8 : kXlsFormatBiff5;
      return result;
    }
    *error = {stream_name, reader->AtOffset(), reader->AtRecord(), reader->Failure()};
  } catch (const std::exception& failure) {
    // Out of memory or a model refusal: the file is not read.
    *error = {stream_name, reader ? reader->AtOffset() : 0, reader ? reader->AtRecord() : -1,
              failure.what()};
    return kXlsFailed;
  }
  return result;
}

}  // namespace

int XlsReadBytes(TXLSWorkbook& workbook, std::span<const std::uint8_t> file, int* format,
                 TXLSReadError* error) {
  return ReadWorkbook(workbook, file, nullptr, format, error);
}

int XlsReadFile(TXLSWorkbook& workbook, std::u16string_view file_name, int* format,
                TXLSReadError* error) {
  auto cannot_read = [error](std::string why) {
    if (error) *error = {"file", 0, -1, std::move(why)};
    return kXlsNotWorkbook;
  };
  std::u16string name(file_name);
  std::replace(name.begin(), name.end(), u'\\', u'/');
  std::string path = Utf16ToUtf8(name);
  if (path.empty()) return cannot_read("no file name");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read("cannot open the file");
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return cannot_read("not a regular file");
  }
  if (info.st_size == 0) {
    ::close(fd);
    return XlsReadBytes(workbook, {}, format, error);
  }
  // The bytes are let go as soon as the container has been read (or, for a
  // bare stream, after the records). A file that changes meanwhile is read
  // as far as it goes; what is missing shows as damage.
  TFileMapping mapping;
  try {
    mapping.bytes.resize(static_cast<std::size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return cannot_read("the file does not fit in memory");
  }
  std::size_t got = 0;
  while (got < mapping.bytes.size()) {
    const ssize_t n = ::pread(fd, mapping.bytes.data() + got, mapping.bytes.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  mapping.bytes.resize(got);
  return ReadWorkbook(workbook, {mapping.bytes.data(), mapping.bytes.size()}, &mapping, format,
                      error);
}

}  // namespace velmora
