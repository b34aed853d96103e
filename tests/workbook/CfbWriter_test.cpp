#include "workbook/CfbWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "CfbTestFiles.h"
#include "support/XlsInspect.h"
#include "text/CodePage.h"
#include "workbook/CfbReader.h"

namespace velmora {
namespace {

using namespace cfb_test;

// Streams as (path, size, crc) and storage paths, as olefile reports them.
void Flatten(const TCfbNode& storage, const std::string& prefix,
             std::set<std::tuple<std::string, std::uint64_t, std::uint32_t>>* streams,
             std::set<std::string>* storages) {
  for (const TCfbNode& child : storage.children) {
    std::string path = prefix + Utf8(child.name);
    if (child.is_storage) {
      storages->insert(path);
      Flatten(child, path + "/", streams, storages);
    } else {
      streams->insert({path, child.data.size(), inspect::Crc32(child.data)});
    }
  }
}

// Checks one storage's sibling tree: a binary search tree in the
// directory's name order that is a valid red-black tree. Returns its black
// height, or -1 with `problem` set.
int CheckSiblings(const TLayout& l, std::uint32_t e, std::vector<std::u16string>* in_order,
                  std::string* problem) {
  if (e == kNone) return 1;
  if (l.Color(e) == 0) {
    for (std::uint32_t kid : {l.Left(e), l.Right(e)}) {
      if (kid != kNone && l.Color(kid) == 0)
        *problem = "red entry " + Utf8(l.Name(e)) + " has a red child";
    }
  }
  int left = CheckSiblings(l, l.Left(e), in_order, problem);
  in_order->push_back(l.Name(e));
  int right = CheckSiblings(l, l.Right(e), in_order, problem);
  if (left != right) *problem = "black heights differ below " + Utf8(l.Name(e));
  if (!problem->empty()) return -1;
  return left + (l.Color(e) == 1 ? 1 : 0);
}

// Every storage's sibling tree (the root's included).
std::string CheckDirectory(const Bytes& file) {
  TLayout l(file);
  for (std::uint32_t storage = 0; storage < l.EntryCount(); ++storage) {
    if (l.Type(storage) != 1 && l.Type(storage) != 5) continue;
    std::uint32_t top = l.Child(storage);
    if (top != kNone && l.Color(top) != 1) return "red top below " + Utf8(l.Name(storage));
    std::vector<std::u16string> names;
    std::string problem;
    CheckSiblings(l, top, &names, &problem);
    if (!problem.empty()) return problem;
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (CfbCompareNames(names[i - 1], names[i]) >= 0) {
        return "out of order: " + Utf8(names[i - 1]) + " before " + Utf8(names[i]);
      }
    }
  }
  return "";
}

// --------------------------------------------------------- round trips --

struct TRoundTrip {
  const char* label;
  TCfbNode root;
  bool mini_stream;         // some stream must lie in the mini stream
  std::uint32_t min_difat;  // DIFAT sectors the file must have
};

TCfbNode ManySiblingsTree() {
  std::vector<TCfbNode> children;
  for (int i = 0; i < 45; ++i) {
    std::u16string name(static_cast<std::size_t>(1 + i % 9), static_cast<char16_t>(u'a' + i % 26));
    name += static_cast<char16_t>(u'A' + i / 9);
    children.push_back(
        Stream(name, Pattern(static_cast<std::size_t>(i * 97), static_cast<std::uint32_t>(i))));
  }
  return Root(std::move(children));
}

std::vector<TRoundTrip> RoundTrips() {
  std::vector<TRoundTrip> cases;
  cases.push_back({"empty root", Root({}), false, 0});
  cases.push_back(
      {"3000 bytes in the mini stream", Root({Stream(u"Workbook", Pattern(3000, 1))}), true, 0});
  cases.push_back(
      {"3072 bytes in the mini stream", Root({Stream(u"Workbook", Pattern(3072, 2))}), true, 0});
  cases.push_back(
      {"4095 bytes in the mini stream", Root({Stream(u"Book", Pattern(4095, 3))}), true, 0});
  cases.push_back(
      {"4096 bytes in regular sectors", Root({Stream(u"Workbook", Pattern(4096, 4))}), false, 0});
  cases.push_back({"100000 bytes in regular sectors",
                   Root({Stream(u"Workbook", Pattern(100000, 5))}), false, 0});
  cases.push_back(
      {"empty and one-byte streams",
       Root({Stream(u"Empty", {}), Stream(u"One", {7}), Stream(u"Sixty-four", Pattern(64, 6)),
             Stream(u"Sixty-five", Pattern(65, 7))}),
       true, 0});
  cases.push_back({"macro project", MacroProjectTree(), true, 0});
  cases.push_back({"45 siblings", ManySiblingsTree(), true, 0});
  cases.push_back(
      {"non-ASCII names",
       Root({Stream(u"\u00c4rger", Pattern(10, 1)), Stream(u"\u00e9t\u00e9", Pattern(5000, 2)),
             Storage(u"\u0416\u0443\u043a", {Stream(u"\u00fc", {1, 2, 3})})}),
       true, 0});
  // 8.5 MiB: more than 109 FAT sectors, so the DIFAT continues in a sector.
  cases.push_back({"stream needing DIFAT sectors",
                   Root({Stream(u"Workbook", Pattern(8u << 20 | 512u << 10, 10)),
                         Stream(u"Ctls", Pattern(100, 11))}),
                   true, 1});
  return cases;
}

// Our reader gives `root`'s tree back from `file`.
void ExpectOurReaderAgrees(const Bytes& file, const TCfbNode& root) {
  TCfbNode back;
  TCfbError error;
  ASSERT_TRUE(CfbRead(file, &back, &error)) << error.message << " at " << error.offset;
  EXPECT_TRUE(back.is_storage);
  EXPECT_EQ(back.name, u"Root Entry");
  EXPECT_EQ(TreeDifference(root, back, ""), "");
}

// olefile sees a version-3 file with `root`'s streams (by path, size and
// CRC) and storages.
void ExpectOlefileAgrees(const Bytes& file, const TCfbNode& root) {
  inspect::TTempDir dir;
  std::string path = dir.File("roundtrip.cfb");
  inspect::WriteWholeFile(path, file);
  inspect::TXlsInspection seen = inspect::RunXlsInspect(path, /*cfb_only=*/true);
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.major_version, 3);
  EXPECT_EQ(seen.sector_size, 512);
  std::set<std::tuple<std::string, std::uint64_t, std::uint32_t>> ours;
  std::set<std::tuple<std::string, std::uint64_t, std::uint32_t>> theirs;
  std::set<std::string> our_storages;
  Flatten(root, "", &ours, &our_storages);
  for (const auto& s : seen.streams) theirs.insert({s.path, s.size, s.crc32});
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(our_storages, std::set<std::string>(seen.storages.begin(), seen.storages.end()));
}

TEST(CfbWriterTest, RoundTripsAndIndependentReaderAgrees) {
  for (const TRoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.label);
    Bytes file = CfbWrite(c.root);
    ASSERT_EQ(file.size() % 512, 0u);

    ExpectOurReaderAgrees(file, c.root);

    TLayout layout(file);
    EXPECT_EQ(CheckDirectory(file), "");
    EXPECT_EQ(layout.Size(0) > 0, c.mini_stream) << "mini stream size " << layout.Size(0);
    EXPECT_GE(layout.DifatSectors().size(), c.min_difat);
    Bytes class_id(file.begin() + static_cast<std::ptrdiff_t>(layout.Entry(0) + 80),
                   file.begin() + static_cast<std::ptrdiff_t>(layout.Entry(0) + 96));
    EXPECT_EQ(class_id, Bytes(16, 0));

    ExpectOlefileAgrees(file, c.root);
  }
}

TEST(CfbWriterTest, StreamsAtTheCutoffLieWhereTheFormatSays) {
  // Below 4096 bytes a stream lives in 64-byte mini sectors, from 4096 on in
  // its own 512-byte sectors.
  for (std::size_t size :
       {std::size_t{3000}, std::size_t{4095}, std::size_t{4096}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    Bytes file = CfbWrite(Root({Stream(u"Workbook", Pattern(size, 1))}));
    TLayout l(file);
    std::uint32_t e = l.Find(u"Workbook");
    EXPECT_EQ(l.Size(e), size);
    if (size < 4096) {
      EXPECT_EQ(l.MiniChain(l.Start(e)).size(), (size + 63) / 64);
    } else {
      EXPECT_EQ(l.Chain(l.Start(e)).size(), (size + 511) / 512);
      EXPECT_EQ(l.Size(0), 0u);
    }
  }
}

TEST(CfbWriterTest, StreamsGivenInPiecesMakeTheSameFile) {
  // A layout whose streams come as pieces (empty ones among them) writes
  // the bytes CfbWrite makes from the joined data, in the mini stream and
  // in regular sectors alike.
  for (std::size_t size : {std::size_t{700}, std::size_t{4096}, std::size_t{70001}}) {
    SCOPED_TRACE(size);
    const Bytes big = Pattern(size, 3);
    const Bytes small = Pattern(size / 7, 4);
    const TCfbNode joined = Root({Stream(u"Workbook", big), Stream(u"Ctls", small)});
    const TCfbNode given = Root({Stream(u"Workbook", {}), Stream(u"Ctls", Bytes(5, 9))});
    const std::span<const std::uint8_t> all(big);
    const TCfbStreamPieces pieces = {
        {&given.children[0],
         {all.first(size / 3), all.subspan(size / 3, 0), all.subspan(size / 3)}},
        {&given.children[1], {std::span<const std::uint8_t>(small)}}};
    const TCfbImage image = CfbLayout(given, pieces);
    Bytes file;
    for (const auto& piece : image.pieces) file.insert(file.end(), piece.begin(), piece.end());
    EXPECT_EQ(image.Size(), file.size());
    EXPECT_EQ(file, CfbWrite(joined));
  }
}

TEST(CfbWriterTest, WriterRefusesTreesItCannotStore) {
  TCfbNode too_deep = Stream(u"leaf", {1});
  for (int i = 0; i < kCfbMaxDepth; ++i) too_deep = Storage(u"s", {too_deep});
  TCfbNode deepest = too_deep.children[0];  // exactly kCfbMaxDepth levels
  struct {
    const char* label;
    TCfbNode root;
  } rows[] = {
      {"empty name", Root({Stream(u"", {1})})},
      {"32 characters", Root({Stream(std::u16string(32, u'x'), {1})})},
      {"names equal but for case", Root({Stream(u"Book", {1}), Stream(u"BOOK", {2})})},
      {"nested names equal",
       Root({Storage(u"S", {Stream(u"\u00e4", {}), Storage(u"\u00c4", {})})})},
      {"nested too deeply", Root({too_deep})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_THROW(CfbWrite(row.root), std::invalid_argument);
  }
  // The deepest tree the writer takes is one the reader takes back.
  Bytes file = CfbWrite(Root({deepest}));
  TCfbNode back;
  TCfbError error;
  EXPECT_TRUE(CfbRead(file, &back, &error)) << error.message;
  EXPECT_EQ(TreeDifference(Root({deepest}), back, ""), "");
}

TEST(CfbWriterTest, StreamSizesAroundTheCutoffAndSectorEdges) {
  // One stream of each size in one file: below 4096 bytes a stream takes
  // whole 64-byte mini sectors, from 4096 on whole 512-byte sectors, and an
  // empty stream takes none. The mini stream itself (their sum) is padded
  // to whole sectors.
  const std::size_t sizes[] = {0,    1,    63,   64,   65,   511,  512,  513,  4031,
                               4032, 4033, 4095, 4096, 4097, 4607, 4608, 4609, 8192};
  std::vector<TCfbNode> streams;
  std::uint64_t mini_bytes = 0;
  std::uint64_t regular_sectors = 0;
  for (std::size_t size : sizes) {
    streams.push_back(Stream(u"s" + Utf8ToUtf16(std::to_string(size)),
                             Pattern(size, static_cast<std::uint32_t>(size))));
    if (size < 4096) {
      mini_bytes += (size + 63) / 64 * 64;
    } else {
      regular_sectors += (size + 511) / 512;
    }
  }
  const TCfbNode root = Root(std::move(streams));
  const Bytes file = CfbWrite(root);
  TLayout l(file);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::uint32_t e = l.Find(u"s" + Utf8ToUtf16(std::to_string(size)));
    EXPECT_EQ(l.Size(e), size);
    if (size == 0) {
      EXPECT_EQ(l.Start(e), kEnd);
    } else if (size < 4096) {
      EXPECT_EQ(l.MiniChain(l.Start(e)).size(), (size + 63) / 64);
    } else {
      EXPECT_EQ(l.Chain(l.Start(e)).size(), (size + 511) / 512);
    }
  }
  EXPECT_EQ(l.Size(0), mini_bytes);
  EXPECT_EQ(l.Chain(l.Start(0)).size(), (mini_bytes + 511) / 512);
  // Header, one directory sector per four entries, mini FAT, mini stream,
  // regular streams, one FAT sector: nothing else.
  const std::uint64_t entries = 1 + std::size(sizes);
  const std::uint64_t expected_sectors = (entries + 3) / 4 + (mini_bytes / 64 * 4 + 511) / 512 +
                                         (mini_bytes + 511) / 512 + regular_sectors + 1;
  EXPECT_EQ(file.size(), 512 * (1 + expected_sectors));
  ExpectOurReaderAgrees(file, root);
  ExpectOlefileAgrees(file, root);
}

TEST(CfbWriterTest, FatAndDifatGrowWhereTheyFillUp) {
  // A FAT sector holds 128 sector numbers, FAT sectors included; the header
  // names 109 FAT sectors, each DIFAT sector 127 more. One regular stream of
  // `stream_sectors` sectors plus the directory sector: the rows sit on
  // either side of each point where another FAT or DIFAT sector is needed.
  struct {
    std::uint64_t stream_sectors;
    std::uint32_t fat_sectors;
    std::uint32_t difat_sectors;
  } rows[] = {
      {126, 1, 0},     {127, 2, 0},      // 1 + 126 + 1 FAT = 128
      {13842, 109, 0}, {13843, 110, 1},  // 109 FAT sectors fill the header
      {29970, 236, 1}, {29971, 237, 2},  // one DIFAT sector lists 127
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stream_sectors);
    const TCfbNode root = Root({Stream(u"Workbook", Pattern(row.stream_sectors * 512, 7))});
    const Bytes file = CfbWrite(root);
    TLayout l(file);
    EXPECT_EQ(Le32(file, 0x2C), row.fat_sectors);
    EXPECT_EQ(Le32(file, 0x48), row.difat_sectors);
    EXPECT_EQ(l.DifatSectors().size(), row.difat_sectors);
    EXPECT_EQ(Le32(file, 0x44), row.difat_sectors ? l.DifatSectors()[0] : kEnd);
    const std::uint64_t sectors = 1 + row.stream_sectors + row.fat_sectors + row.difat_sectors;
    EXPECT_EQ(file.size(), 512 * (1 + sectors));
    // The FAT covers every sector and marks its own and the DIFAT's.
    constexpr std::uint32_t kDifatMark = 0xFFFFFFFC;
    std::uint32_t fat_marks = 0;
    std::uint32_t difat_marks = 0;
    for (std::uint32_t s = 0; s < sectors; ++s) {
      fat_marks += l.Next(s) == kFatMark;
      difat_marks += l.Next(s) == kDifatMark;
    }
    EXPECT_EQ(fat_marks, row.fat_sectors);
    EXPECT_EQ(difat_marks, row.difat_sectors);
    if (!l.DifatSectors().empty()) {
      EXPECT_EQ(Le32(file, l.Offset(l.DifatSectors().back()) + 508), kEnd);
    }
    ExpectOurReaderAgrees(file, root);
    ExpectOlefileAgrees(file, root);
  }
}

TEST(CfbWriterTest, DirectoryIsBreadthFirstWithBalancedSiblingTrees) {
  // Entries are numbered level by level, each storage's children in their
  // given order; the last directory sector is padded with unused entries.
  const TCfbNode root =
      Root({Storage(u"A", {Stream(u"a2", {1}), Stream(u"a1", {2})}), Stream(u"B", {3}),
            Storage(u"C", {Storage(u"c1", {Stream(u"x", {4})})})});
  const Bytes file = CfbWrite(root);
  TLayout l(file);
  const std::u16string order[] = {u"Root Entry", u"A", u"B", u"C", u"a2", u"a1", u"c1", u"x"};
  ASSERT_EQ(l.EntryCount(), 8u);
  for (std::uint32_t i = 0; i < std::size(order); ++i) EXPECT_EQ(l.Name(i), order[i]) << i;
  EXPECT_EQ(l.DirSectors().size(), 2u);
  EXPECT_EQ(CheckDirectory(file), "");

  // Sibling counts around the points where a tree gains a level: each is
  // a valid red-black tree holding every sibling, and the directory takes
  // one sector per four entries.
  for (std::size_t count : {1, 2, 3, 4, 6, 7, 8, 15, 16, 31, 32, 100}) {
    SCOPED_TRACE(count);
    std::vector<TCfbNode> children;
    for (std::size_t i = 0; i < count; ++i) {
      children.push_back(Stream(u"n" + Utf8ToUtf16(std::to_string(i)), {}));
    }
    const Bytes many = CfbWrite(Root(std::move(children)));
    TLayout m(many);
    EXPECT_EQ(CheckDirectory(many), "");
    std::vector<std::u16string> names;
    std::string problem;
    CheckSiblings(m, m.Child(0), &names, &problem);
    EXPECT_EQ(names.size(), count);
    EXPECT_EQ(m.DirSectors().size(), (count + 1 + 3) / 4);
    for (std::uint32_t i = static_cast<std::uint32_t>(count + 1); i < m.EntryCount(); ++i) {
      EXPECT_EQ(m.Type(i), 0);
      EXPECT_EQ(m.Left(i), kNone);
      EXPECT_EQ(m.Right(i), kNone);
      EXPECT_EQ(m.Child(i), kNone);
    }
  }
}

}  // namespace
}  // namespace velmora
