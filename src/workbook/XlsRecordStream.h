#pragma once
// The BIFF record stream: records of a 4-byte header (id, body size) and a
// body of at most kXlsMaxBodyBiff8 bytes (BIFF5: kXlsMaxBodyBiff5); a longer
// body goes on in CONTINUE records. Writing splits bodies across CONTINUE
// records, reading joins a record with the CONTINUE records that follow it.
// The shared string table (SST) has its own rule, kept here too: a string
// never starts in the last four bytes of a record, and characters that go on
// in a CONTINUE record start it with a new option byte, so 8- and 16-bit
// characters may alternate within one string.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/XlsBytes.h"

namespace velmora {

inline constexpr std::size_t kXlsMaxBodyBiff8 = 8224;
inline constexpr std::size_t kXlsMaxBodyBiff5 = 2080;

// ------------------------------------------------------------------ writing

// A growing byte buffer that is written through raw pointers (the cell
// records are the hot path of a save).
class TXLSByteBuffer {
 public:
  std::size_t Size() const { return size_; }
  const std::uint8_t* Data() const { return data_.get(); }
  void Reserve(std::size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  // Room for `n` more bytes at the end; the caller fills them. Pointers
  // into the buffer stay valid until it grows beyond what was reserved.
  std::uint8_t* Extend(std::size_t n) {
    if (size_ + n > capacity_) Reallocate(std::max(capacity_ * 2, size_ + n + 256));
    std::uint8_t* place = data_.get() + size_;
    size_ += n;
    return place;
  }
  void Append(const void* bytes, std::size_t n) {
    if (n) std::memcpy(Extend(n), bytes, n);
  }
  std::uint8_t* At(std::size_t offset) { return data_.get() + offset; }
  void Clear() { size_ = 0; }

 private:
  void Reallocate(std::size_t n) {
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = n;
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Little-endian writers shared by record bodies and record lists.
template <typename TSelf>
class TXLSLittleEndian {
 public:
  TSelf& U8(unsigned v) {
    *Self().buffer_.Extend(1) = static_cast<std::uint8_t>(v);
    return Self();
  }
  TSelf& U16(unsigned v) {
    Put16(Self().buffer_.Extend(2), v);
    return Self();
  }
  TSelf& U32(std::uint32_t v) {
    Put32(Self().buffer_.Extend(4), v);
    return Self();
  }
  TSelf& F64(double v) {
    PutF64(Self().buffer_.Extend(8), v);
    return Self();
  }
  TSelf& Utf16(std::u16string_view text) {
    PutUtf16(Self().buffer_.Extend(text.size() * 2), text);
    return Self();
  }
  TSelf& Bytes(const std::vector<std::uint8_t>& bytes) {
    Self().buffer_.Append(bytes.data(), bytes.size());
    return Self();
  }
  // 8-bit text as it is.
  TSelf& Host(std::string_view text) {
    Self().buffer_.Append(text.data(), text.size());
    return Self();
  }
  std::size_t Size() const { return static_cast<const TSelf&>(*this).buffer_.Size(); }

 private:
  TSelf& Self() { return static_cast<TSelf&>(*this); }
};

// One record's body, of any length.
class TXLSRecordBody : public TXLSLittleEndian<TXLSRecordBody> {
 public:
  const std::uint8_t* Data() const { return buffer_.Data(); }
  void Clear() { buffer_.Clear(); }

 private:
  friend class TXLSLittleEndian<TXLSRecordBody>;
  TXLSByteBuffer buffer_;
};

// The bytes of a sequence of records.
class TXLSRecordList : public TXLSLittleEndian<TXLSRecordList> {
 public:
  // `max_body`: kXlsMaxBodyBiff8 or kXlsMaxBodyBiff5.
  explicit TXLSRecordList(std::size_t max_body) : max_body_(max_body) {}

  // Adds a record, split into CONTINUE records when its body is too long.
  void Add(std::uint16_t id, const TXLSRecordBody& body) { Add(id, body.Data(), body.Size()); }
  void Add(std::uint16_t id, const std::uint8_t* body, std::size_t size);
  // A record of 16-bit values.
  void AddSmall(std::uint16_t id, std::initializer_list<std::uint16_t> words) {
    Header(id, words.size() * 2);
    for (std::uint16_t w : words) U16(w);
  }
  void Empty(std::uint16_t id) { Header(id, 0); }
  // Whole records as they stood in a file, headers included.
  void Raw(const std::vector<std::uint8_t>& records) {
    buffer_.Append(records.data(), records.size());
  }
  // A header whose body the caller writes next (at most max_body bytes).
  void Header(std::uint16_t id, std::size_t size) {
    std::uint8_t* p = buffer_.Extend(4);
    Put16(p, id);
    Put16(p + 2, static_cast<unsigned>(size));
  }
  // A cell record's header and its row, column and XF fields.
  void CellStart(std::uint16_t id, std::size_t size, int row, int column, int xf) {
    std::uint8_t* p = buffer_.Extend(10);
    Put16(p, id);
    Put16(p + 2, static_cast<unsigned>(size));
    Put16(p + 4, row);
    Put16(p + 6, column);
    Put16(p + 8, xf);
  }
  void Append(const TXLSRecordList& other) { buffer_.Append(other.buffer_.Data(), other.Size()); }

  std::size_t MaxBody() const { return max_body_; }
  void Reserve(std::size_t n) { buffer_.Reserve(n); }
  TXLSByteBuffer& Buffer() { return buffer_; }
  const std::uint8_t* Data() const { return buffer_.Data(); }

 private:
  friend class TXLSLittleEndian<TXLSRecordList>;
  std::size_t max_body_;
  TXLSByteBuffer buffer_;
};

// Strings per EXTSST bucket for a table of `distinct` strings: at least 8,
// and enough that there are at most 128 buckets (distinct / 128 + 1).
unsigned ExtSstBucketSize(std::uint32_t distinct);

// Writes an SST record with its CONTINUE records straight into a record
// list's buffer: each record's header is written first and its size filled
// in when the record is full. Strings are written with 16-bit characters;
// the EXTSST body collects the position of the first string of every bucket
// (see ExtSstBucketSize). The caller reserves room beforehand when the
// buffer must not move.
class TXLSSstWriter {
 public:
  // Opens the SST with its two counts.
  TXLSSstWriter(TXLSByteBuffer& out, std::size_t max_body, std::uint32_t total_uses,
                std::uint32_t distinct);
  // One string, at most 65535 characters.
  void Add(std::u16string_view text);
  // Closes the last record.
  void Finish();
  // The EXTSST record's body; complete after Finish.
  const TXLSRecordBody& ExtSst() const { return extsst_; }

 private:
  void Open(std::uint16_t id);
  void Close();
  std::size_t BodySize() const { return out_.Size() - record_start_ - 4; }

  TXLSByteBuffer& out_;
  std::size_t max_body_;
  std::size_t record_start_ = 0;  // of the current record's header
  unsigned bucket_;               // strings per EXTSST bucket
  std::uint32_t written_ = 0;
  TXLSRecordBody extsst_;
};

// ------------------------------------------------------------------ reading

// One record with the CONTINUE records that directly follow it.
struct TXLSRecord {
  std::uint16_t id = 0;
  std::span<const std::uint8_t> body;                // the first part
  std::vector<std::span<const std::uint8_t>> parts;  // body, then each CONTINUE
  std::size_t offset = 0;                            // of the header in the stream
};

// Sequential record access to a workbook stream; `stream` must outlive the
// reader and the records it gives.
class TXLSRecordReader {
 public:
  enum class TStatus { kRecord, kEnd, kTruncated };

  explicit TXLSRecordReader(std::span<const std::uint8_t> stream) : stream_(stream) {}

  // kRecord: the next record with its CONTINUE records. kEnd: fewer than
  // four bytes are left. kTruncated: a body runs past the end of the
  // stream; `record->id` and `record->offset` are that record's (the first
  // record or one of its CONTINUE records).
  TStatus Next(TXLSRecord* record);

 private:
  bool Header(std::size_t at, std::size_t* id, std::size_t* length) const;

  std::span<const std::uint8_t> stream_;
  std::size_t pos_ = 0;
};

// Reads across the parts of a record group (SST strings).
class TXLSPartsCursor {
 public:
  // `parts` must outlive the cursor.
  explicit TXLSPartsCursor(const std::vector<std::span<const std::uint8_t>>& parts)
      : parts_(parts) {}

  bool AtEnd() {
    SkipEmpty();
    return part_ >= parts_.size();
  }
  // Bytes left in the current part.
  std::size_t LeftInPart() {
    SkipEmpty();
    return part_ < parts_.size() ? parts_[part_].size() - offset_ : 0;
  }
  // Moves to the start of the next part; false when there is none.
  bool NextPart() {
    if (part_ >= parts_.size()) return false;
    ++part_;
    offset_ = 0;
    return part_ < parts_.size();
  }
  bool Byte(std::uint8_t* value) {
    SkipEmpty();
    if (part_ >= parts_.size()) return false;
    *value = parts_[part_][offset_++];
    return true;
  }
  bool U16(std::uint16_t* value) {
    std::uint8_t a, b;
    if (!Byte(&a) || !Byte(&b)) return false;
    *value = static_cast<std::uint16_t>(a | (b << 8));
    return true;
  }
  bool U32(std::uint32_t* value) {
    std::uint16_t a, b;
    if (!U16(&a) || !U16(&b)) return false;
    *value = a | (static_cast<std::uint32_t>(b) << 16);
    return true;
  }
  bool Skip(std::uint64_t n) {
    while (n > 0) {
      SkipEmpty();
      if (part_ >= parts_.size()) return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, LeftInPart()));
      offset_ += take;
      n -= take;
    }
    return true;
  }
  // The current byte; only after LeftInPart() gave more than zero.
  const std::uint8_t* Here() const { return parts_[part_].data() + offset_; }
  // At most LeftInPart() bytes.
  void Advance(std::size_t n) { offset_ += n; }

 private:
  void SkipEmpty() {
    while (part_ < parts_.size() && offset_ >= parts_[part_].size()) {
      ++part_;
      offset_ = 0;
    }
  }
  const std::vector<std::span<const std::uint8_t>>& parts_;
  std::size_t part_ = 0;
  std::size_t offset_ = 0;
};

// Appends `count` characters at `p`: 16-bit code units when `wide`, else
// 8-bit characters, which BIFF8 takes as the low bytes of UTF-16 code units
// and BIFF5 as characters of the host code page (Windows-1252).
void XlsAppendChars(const std::uint8_t* p, std::size_t count, bool wide, bool biff8,
                    std::u16string* out);

enum class TXLSSstItem {
  kMissing,  // no string starts here: the parts ended before its header
  kLast,     // a string (perhaps cut short) after which the parts end
  kRead,     // a whole string, its formatting runs and phonetic data skipped
};
// Reads one SST string at `in`: header (count, option byte, optional run
// count and phonetic size), characters across CONTINUE parts (each with a
// new option byte), then skips the runs and phonetic data. `*text` holds
// the characters read (it is cleared first).
TXLSSstItem XlsReadSstString(TXLSPartsCursor& in, bool biff8, std::u16string* text);

}  // namespace velmora
