/*
 * Writes and reads BIFF record streams. TXLSRecordList::Add splits long bodies into CONTINUE
 * records, and TXLSSstWriter writes the shared string table straight into a byte buffer, writing
 * each header first, patching its size in Close and collecting the EXTSST body as it goes.
 * TXLSRecordReader::Next gives each record with the spans of the CONTINUE records after it, and
 * XlsReadSstString walks those spans through a TXLSPartsCursor. The SST writer expects its
 * constructor, then Add for each string, then Finish.
 */
#include "workbook/XlsRecordStream.h"

#include <algorithm>

#include "text/CodePage.h"
#include "workbook/XlsRecordIds.h"

namespace velmora {

// The first record holds at most max_body_ bytes and each CONTINUE the next max_body_; with
// max_body_ 8224 a 20000-byte body becomes 8224, 8224 and 3552. An empty body still gives one
// header with size 0.
void TXLSRecordList::Add(std::uint16_t id, const std::uint8_t* body, std::size_t size) {
  std::size_t take = std::min(size, max_body_);
  Header(id, take);
  buffer_.Append(body, take);
  for (std::size_t done = take; done < size; done += take) {
    take = std::min(size - done, max_body_);
    Header(xls_record::kContinue, take);
    buffer_.Append(body + done, take);
  }
}

TXLSSstWriter::TXLSSstWriter(TXLSByteBuffer& out, std::size_t max_body, std::uint32_t total_uses,
                             std::uint32_t distinct)
    : out_(out), max_body_(max_body), bucket_(ExtSstBucketSize(distinct)) {
  // The EXTSST body starts with the bucket size; Add appends one 8-byte entry per bucket.
  extsst_.U16(bucket_);
  Open(xls_record::kSst);
  std::uint8_t* counts = out_.Extend(8);
  Put32(counts, total_uses);
  Put32(counts + 4, distinct);
}

unsigned ExtSstBucketSize(std::uint32_t distinct) {
  // For 3000 strings this gives 3000 / 128 + 1 = 24; for 500 it gives 4, raised to 8.
  return std::max<unsigned>(distinct / 128 + 1, 8);
}

void TXLSSstWriter::Open(std::uint16_t id) {
  // The size field stays unwritten until Close fills it from BodySize().
  record_start_ = out_.Size();
  Put16(out_.Extend(4), id);
}

void TXLSSstWriter::Close() {
  Put16(out_.At(record_start_ + 2), static_cast<unsigned>(BodySize()));
}

void TXLSSstWriter::Add(std::u16string_view text) {
  // A string's header (count, option byte) and first character start in
  // one record.
  if (max_body_ - BodySize() < 5) {
    Close();
    Open(xls_record::kContinue);
  }
  // The first string of each bucket records its offset in the buffer, its offset from the current
  // record's header (the 4 header bytes counted), then a zero field.
  if (written_ % bucket_ == 0) {
    extsst_.U32(static_cast<std::uint32_t>(out_.Size()));
    extsst_.U16(static_cast<unsigned>(out_.Size() - record_start_)).U16(0);
  }
  ++written_;
  std::uint8_t* head = out_.Extend(3);
  Put16(head, static_cast<unsigned>(text.size()));
  head[2] = 1;
  std::size_t done = 0;
  for (;;) {
    // Characters are whole 16-bit units, so an odd byte left at a record's end stays unused.
    std::size_t fit = (max_body_ - BodySize()) / 2;
    std::size_t take = std::min(fit, text.size() - done);
    PutUtf16(out_.Extend(take * 2), text.substr(done, take));
    done += take;
    if (done == text.size()) break;
    Close();
    Open(xls_record::kContinue);
    *out_.Extend(1) = 1;
  }
}

void TXLSSstWriter::Finish() { Close(); }

TXLSRecordReader::TStatus TXLSRecordReader::Next(TXLSRecord* record) {
  std::size_t header_id = 0, length = 0;
  if (!Header(pos_, &header_id, &length)) return TStatus::kEnd;
  record->id = static_cast<std::uint16_t>(header_id);
  record->offset = pos_;
  // Header() proved pos_ + 4 fits, so this cannot wrap; on kTruncated pos_ stays at the bad
  // header.
  if (stream_.size() - pos_ - 4 < length) return TStatus::kTruncated;
  record->body = stream_.subspan(pos_ + 4, length);
  record->parts.clear();
  record->parts.push_back(record->body);
  pos_ += 4 + length;
  while (Header(pos_, &header_id, &length) && header_id == xls_record::kContinue) {
    if (stream_.size() - pos_ - 4 < length) {
      record->id = xls_record::kContinue;
      record->offset = pos_;
      return TStatus::kTruncated;
    }
    record->parts.push_back(stream_.subspan(pos_ + 4, length));
    pos_ += 4 + length;
  }
  return TStatus::kRecord;
}

bool TXLSRecordReader::Header(std::size_t at, std::size_t* id, std::size_t* length) const {
  // The size test comes first so that size - 4 cannot wrap.
  if (stream_.size() < 4 || at > stream_.size() - 4) return false;
  *id = Get16(stream_.data() + at);
  *length = Get16(stream_.data() + at + 2);
  return true;
}

void XlsAppendChars(const std::uint8_t* p, std::size_t count, bool wide, bool biff8,
                    std::u16string* out) {
  std::size_t at = out->size();
  out->resize(at + count);
  char16_t* dst = out->data() + at;
  if (wide) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<char16_t>(Get16(p + 2 * i));
  } else if (biff8) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = p[i];
  } else {
    for (std::size_t i = 0; i < count; ++i) dst[i] = HostCharToUnicode(p[i]);
  }
}

TXLSSstItem XlsReadSstString(TXLSPartsCursor& in, bool biff8, std::u16string* text) {
  text->clear();
  std::uint16_t length = 0;
  std::uint8_t options = 0;
  if (!in.U16(&length) || !in.Byte(&options)) return TXLSSstItem::kMissing;
  std::uint16_t runs = 0;
  std::uint32_t phonetic = 0;
  if ((options & 0x08) && !in.U16(&runs)) return TXLSSstItem::kMissing;
  if ((options & 0x04) && !in.U32(&phonetic)) return TXLSSstItem::kMissing;
  std::size_t left = length;
  while (left > 0) {
    bool wide = (options & 0x01) != 0;
    std::size_t unit = wide ? 2 : 1;
    // When a 16-bit character would be split across parts, fit rounds down and NextPart passes
    // over the odd byte.
    std::size_t fit = std::min(left, in.LeftInPart() / unit);
    if (fit > 0) {
      XlsAppendChars(in.Here(), fit, wide, biff8, text);
      in.Advance(fit * unit);
      left -= fit;
    }
    if (left == 0) break;
    // The characters go on in the next CONTINUE, after a new option byte.
    if (!in.NextPart() || !in.Byte(&options)) return TXLSSstItem::kLast;
  }
  // Widened to 64 bits, since 65535 runs times 4 plus a 32-bit phonetic size can exceed 32 bits.
  if (!in.Skip(static_cast<std::uint64_t>(runs) * 4 + phonetic)) return TXLSSstItem::kLast;
  return TXLSSstItem::kRead;
}

}  // namespace velmora
