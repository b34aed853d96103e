#include "workbook/XlsRecordStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "workbook/XlsRecordIds.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

Bytes ListBytes(const TXLSRecordList& list) {
  return Bytes(list.Data(), list.Data() + list.Size());
}

Bytes Joined(const TXLSRecord& record) {
  Bytes out;
  for (const auto& part : record.parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ------------------------------------------------- records across CONTINUE

TEST(XlsRecordStream, BodiesAroundTheRecordLimitSplitAndJoinAgain) {
  struct {
    std::size_t max_body;
    std::size_t size;
    std::size_t parts;
  } cases[] = {
      {kXlsMaxBodyBiff8, 0, 1},
      {kXlsMaxBodyBiff8, 1, 1},
      {kXlsMaxBodyBiff8, 8223, 1},
      {kXlsMaxBodyBiff8, 8224, 1},
      {kXlsMaxBodyBiff8, 8225, 2},
      {kXlsMaxBodyBiff8, 2 * 8224 - 1, 2},
      {kXlsMaxBodyBiff8, 2 * 8224, 2},
      {kXlsMaxBodyBiff8, 2 * 8224 + 1, 3},
      {kXlsMaxBodyBiff8, 5 * 8224 + 17, 6},
      {kXlsMaxBodyBiff5, 2079, 1},
      {kXlsMaxBodyBiff5, 2080, 1},
      {kXlsMaxBodyBiff5, 2081, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_body << ", size " << c.size);
    const Bytes body = Pattern(c.size);
    TXLSRecordList list(c.max_body);
    list.Add(xls_record::kSst, body.data(), body.size());
    list.AddSmall(xls_record::kEof, {});
    const Bytes stream = ListBytes(list);
    EXPECT_EQ(stream.size(), body.size() + 4 * c.parts + 4);

    TXLSRecordReader reader(stream);
    TXLSRecord record;
    ASSERT_EQ(reader.Next(&record), TXLSRecordReader::TStatus::kRecord);
    EXPECT_EQ(record.id, xls_record::kSst);
    EXPECT_EQ(record.offset, 0u);
    ASSERT_EQ(record.parts.size(), c.parts);
    for (const auto& part : record.parts) EXPECT_LE(part.size(), c.max_body);
    for (std::size_t i = 0; i + 1 < record.parts.size(); ++i) {
      EXPECT_EQ(record.parts[i].size(), c.max_body);  // only the last part is short
    }
    EXPECT_EQ(Joined(record), body);
    ASSERT_EQ(reader.Next(&record), TXLSRecordReader::TStatus::kRecord);
    EXPECT_EQ(record.id, xls_record::kEof);
    EXPECT_EQ(record.offset, stream.size() - 4);
    EXPECT_EQ(reader.Next(&record), TXLSRecordReader::TStatus::kEnd);
  }
}

// A stream cut at every length: whole records come out, a cut body is
// reported with the record it belongs to, a cut header ends the stream.
TEST(XlsRecordStream, StreamCutAtEveryLength) {
  TXLSRecordList list(kXlsMaxBodyBiff5);
  const Bytes long_body = Pattern(2 * kXlsMaxBodyBiff5 + 10);  // SST + 2 CONTINUE
  list.AddSmall(xls_record::kBof, {0x0500, 0x0005});
  list.Add(xls_record::kSst, long_body.data(), long_body.size());
  list.Empty(xls_record::kEof);
  const Bytes stream = ListBytes(list);
  // Header offsets: BOF 0, SST 8, CONTINUE 8 + 4 + 2080, CONTINUE ..., EOF.
  const std::size_t sst = 8, first_continue = sst + 4 + 2080,
                    second_continue = first_continue + 4 + 2080, eof = second_continue + 4 + 10;
  ASSERT_EQ(stream.size(), eof + 4);

  for (std::size_t length = 0; length <= stream.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> cut(stream.begin(), stream.begin() + length);
    TXLSRecordReader reader(cut);
    std::vector<std::uint16_t> ids;
    TXLSRecord record;
    TXLSRecordReader::TStatus status;
    while ((status = reader.Next(&record)) == TXLSRecordReader::TStatus::kRecord) {
      ids.push_back(record.id);
    }
    // What a cut at `length` must give: records read, and the cut record.
    std::vector<std::uint16_t> whole;
    bool truncated = false;
    std::size_t cut_offset = 0;
    std::uint16_t cut_id = 0;
    auto inside = [&](std::size_t header, std::size_t body) {
      return length >= header + 4 && length < header + 4 + body;
    };
    if (length >= 4) whole.push_back(xls_record::kBof);
    if (length < 8 + 4) {
      if (length >= 4 && length < 8) truncated = true, cut_id = xls_record::kBof;
    } else if (inside(sst, 2080)) {
      truncated = true, cut_offset = sst, cut_id = xls_record::kSst;
    } else if (inside(first_continue, 2080)) {
      truncated = true, cut_offset = first_continue, cut_id = xls_record::kContinue;
    } else if (inside(second_continue, 10)) {
      truncated = true, cut_offset = second_continue, cut_id = xls_record::kContinue;
    } else if (length >= eof + 4) {
      whole.push_back(xls_record::kSst);
      whole.push_back(xls_record::kEof);
    } else if (length >= second_continue + 14) {
      whole.push_back(xls_record::kSst);
    } else {
      whole.push_back(xls_record::kSst);  // a CONTINUE header cut short ends the group
    }
    if (truncated && cut_id == xls_record::kBof) whole.clear();
    EXPECT_EQ(ids, whole);
    if (truncated) {
      ASSERT_EQ(status, TXLSRecordReader::TStatus::kTruncated);
      EXPECT_EQ(record.offset, cut_offset);
      EXPECT_EQ(record.id, cut_id);
    } else {
      EXPECT_EQ(status, TXLSRecordReader::TStatus::kEnd);
    }
  }
}

// ------------------------------------------------------------ SST strings

struct TSstString {
  std::u16string text;
  bool wide;  // how its first part is stored
};

// An SST body whose logical bytes are split into two parts after `split`
// bytes. A split after a string's first character starts the second part
// with an option byte saying `continue_wide`; a split anywhere else is a
// plain cut.
std::vector<Bytes> SplitSst(const std::vector<TSstString>& strings, std::size_t split,
                            bool continue_wide) {
  Bytes first, second;
  Bytes* out = &first;
  std::size_t at = 0;
  bool wide = false;
  std::size_t chars_written = 0;  // of the current string
  auto put = [&](std::uint8_t byte) {
    if (out == &first && at == split) out = &second;
    out->push_back(byte);
    ++at;
  };
  auto put_char = [&](char16_t c) {
    // A split inside a 16-bit code unit moves after it.
    if (out == &first && wide && at + 1 == split) ++split;
    if (out == &first && at == split) {
      out = &second;
      if (chars_written == 0) {
        // Before a string's first character the reader takes the cut as a
        // plain one (writers never cut there): the characters go on in the
        // width the header gave.
        out->push_back(static_cast<std::uint8_t>(c));
        if (wide) out->push_back(static_cast<std::uint8_t>(c >> 8));
        at += wide ? 2 : 1;
        ++chars_written;
        return;
      }
      out->push_back(continue_wide ? 1 : 0);
      wide = continue_wide;
    }
    out->push_back(static_cast<std::uint8_t>(c));
    if (wide) out->push_back(static_cast<std::uint8_t>(c >> 8));
    at += wide ? 2 : 1;
    ++chars_written;
  };
  for (int byte : {3, 0, 0, 0, static_cast<int>(strings.size()), 0, 0, 0}) {
    put(static_cast<std::uint8_t>(byte));
  }
  for (const TSstString& s : strings) {
    put(static_cast<std::uint8_t>(s.text.size()));
    put(static_cast<std::uint8_t>(s.text.size() >> 8));
    put(s.wide ? 1 : 0);
    wide = s.wide;
    chars_written = 0;
    for (char16_t c : s.text) put_char(c);
  }
  std::vector<Bytes> parts{first};
  if (!second.empty()) parts.push_back(second);
  return parts;
}

std::vector<std::u16string> ReadSst(const std::vector<Bytes>& parts) {
  std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
  TXLSPartsCursor in(spans);
  std::uint32_t total = 0, count = 0;
  EXPECT_TRUE(in.U32(&total) && in.U32(&count));
  std::vector<std::u16string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string text;
    TXLSSstItem item = XlsReadSstString(in, true, &text);
    if (item == TXLSSstItem::kMissing) break;
    out.push_back(text);
    if (item == TXLSSstItem::kLast) break;
  }
  return out;
}

TEST(XlsRecordStream, SstStringsSplitAtEveryPosition) {
  const std::vector<TSstString> strings = {
      {u"abc", false},  {u"Gr\u00FC\u00DFe", true},  // fits 8 bits too, so either width may follow
      {u"", false},     {u"x", true},
      {u"tail", false},
  };
  std::vector<std::u16string> expected;
  for (const auto& s : strings) expected.push_back(s.text);
  const std::size_t total = SplitSst(strings, SIZE_MAX, false)[0].size();
  for (std::size_t split = 0; split <= total; ++split) {
    for (bool continue_wide : {false, true}) {
      SCOPED_TRACE(testing::Message() << "split " << split << ", wide " << continue_wide);
      EXPECT_EQ(ReadSst(SplitSst(strings, split, continue_wide)), expected);
    }
  }
}

TEST(XlsRecordStream, SstCutShortKeepsTheStringsBeforeTheCut) {
  const std::vector<TSstString> strings = {{u"first", false}, {u"second", true}};
  const Bytes whole = SplitSst(strings, SIZE_MAX, false)[0];
  struct {
    std::size_t length;
    std::vector<std::u16string> read;
  } cases[] = {
      {8, {}},                                 // the counts only
      {8 + 2, {}},                             // a header without its option byte
      {8 + 3, {u""}},                          // characters missing: an empty text, then stop
      {8 + 3 + 2, {u"fi"}},                    // cut inside the characters
      {8 + 3 + 5, {u"first"}},                 // the first string whole
      {8 + 3 + 5 + 3 + 5, {u"first", u"se"}},  // cut inside a code unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ReadSst({Bytes(whole.begin(), whole.begin() + c.length)}), c.read);
  }
}

// The writer's strings come back whatever record boundary they meet; a
// string never starts in the last four bytes of a record, and characters
// that go on in a CONTINUE start it with an option byte.
TEST(XlsRecordStream, SstWriterSplitsStringsAtEveryPosition) {
  const std::u16string target = u"0123456789\u0100\u20AC";
  for (std::size_t max_body : {std::size_t{16}, std::size_t{23}, kXlsMaxBodyBiff8}) {
    // Filler lengths put the target's start at every position of the first
    // record's last 2 * (target + 3) bytes.
    const std::size_t room = max_body - 8 - 3;
    const std::size_t reach = std::min<std::size_t>(room / 2, target.size() + 4);
    for (std::size_t step = 0; step <= reach; ++step) {
      const std::size_t filler_length = room / 2 - step;
      SCOPED_TRACE(testing::Message() << "max " << max_body << ", filler " << filler_length);
      std::vector<std::u16string> texts = {std::u16string(filler_length, u'f'), target, u"z"};
      TXLSByteBuffer out;
      TXLSSstWriter writer(out, max_body, 7, static_cast<std::uint32_t>(texts.size()));
      for (const auto& text : texts) writer.Add(text);
      writer.Finish();

      const Bytes stream(out.Data(), out.Data() + out.Size());
      TXLSRecordReader reader(stream);
      TXLSRecord record;
      ASSERT_EQ(reader.Next(&record), TXLSRecordReader::TStatus::kRecord);
      EXPECT_EQ(record.id, xls_record::kSst);
      TXLSRecord after;
      EXPECT_EQ(reader.Next(&after), TXLSRecordReader::TStatus::kEnd);
      for (const auto& part : record.parts) EXPECT_LE(part.size(), max_body);

      TXLSPartsCursor in(record.parts);
      std::uint32_t total = 0, count = 0;
      ASSERT_TRUE(in.U32(&total) && in.U32(&count));
      EXPECT_EQ(total, 7u);
      ASSERT_EQ(count, texts.size());
      for (const auto& text : texts) {
        std::u16string read;
        EXPECT_EQ(XlsReadSstString(in, true, &read), TXLSSstItem::kRead);
        EXPECT_EQ(read, text);
      }
      EXPECT_TRUE(in.AtEnd());
    }
  }
}

// The EXTSST record: at least 8 strings a bucket and at most 128 buckets
// (distinct / 128 + 1 strings a bucket past 1,023 strings); each bucket's
// entry points at its first string, in the stream and in its record.
TEST(XlsRecordStream, ExtSstBucketsFollowTheTableSize) {
  struct TCase {
    std::uint32_t distinct;
    unsigned bucket;
  };
  const TCase cases[] = {{1, 8},    {9, 8},     {1023, 8},  {1024, 9},
                         {1151, 9}, {1152, 10}, {5000, 40}, {20000, 157}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distinct << " strings");
    EXPECT_EQ(ExtSstBucketSize(c.distinct), c.bucket);
    TXLSByteBuffer out;
    TXLSSstWriter writer(out, kXlsMaxBodyBiff8, c.distinct, c.distinct);
    std::vector<std::size_t> lengths;
    for (std::uint32_t i = 0; i < c.distinct; ++i) {
      const std::u16string text(1 + i % 37, static_cast<char16_t>(u'a' + i % 26));
      writer.Add(text);
      lengths.push_back(text.size());
    }
    writer.Finish();
    const TXLSRecordBody& extsst = writer.ExtSst();
    const Bytes body(extsst.Data(), extsst.Data() + extsst.Size());
    const std::size_t buckets = (c.distinct + c.bucket - 1) / c.bucket;
    EXPECT_LE(buckets, 128u);
    ASSERT_EQ(body.size(), 2 + 8 * buckets);
    EXPECT_EQ(body[0] | body[1] << 8, static_cast<int>(c.bucket));
    for (std::size_t b = 0; b < buckets; ++b) {
      const std::size_t at = 2 + 8 * b;
      const std::size_t position = body[at] | body[at + 1] << 8 | body[at + 2] << 16 |
                                   static_cast<std::size_t>(body[at + 3]) << 24;
      const std::size_t in_record = body[at + 4] | body[at + 5] << 8;
      ASSERT_LT(position + 1, out.Size()) << "bucket " << b;
      ASSERT_GE(position, in_record);
      // The bucket's first string starts there: its character count...
      EXPECT_EQ(out.Data()[position] | out.Data()[position + 1] << 8,
                static_cast<int>(lengths[b * c.bucket]))
          << "bucket " << b;
      // ...inside the record whose header is `in_record` bytes before it.
      const std::uint8_t* header = out.Data() + position - in_record;
      const int id = header[0] | header[1] << 8;
      EXPECT_TRUE(id == xls_record::kSst || id == xls_record::kContinue) << "bucket " << b;
    }
  }
}

}  // namespace
}  // namespace velmora
