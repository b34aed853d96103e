#include "workbook/Cfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/XlsInspect.h"
#include "text/CodePage.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kFatMark = 0xFFFFFFFD;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// ------------------------------------------------------------- building --

Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

TCfbNode Stream(std::u16string name, Bytes data) {
  TCfbNode node;
  node.name = std::move(name);
  node.data = std::move(data);
  return node;
}

TCfbNode Storage(std::u16string name, std::vector<TCfbNode> children) {
  TCfbNode node;
  node.name = std::move(name);
  node.is_storage = true;
  node.children = std::move(children);
  return node;
}

TCfbNode Root(std::vector<TCfbNode> children) {
  return Storage(u"Root Entry", std::move(children));
}

std::string Utf8(std::u16string_view s) { return Utf16ToUtf8(s); }

// First difference between two trees ("" when equal), children in order.
std::string TreeDifference(const TCfbNode& a, const TCfbNode& b, const std::string& path) {
  if (a.is_storage != b.is_storage) return path + ": kind differs";
  if (a.data != b.data) return path + ": data differs";
  if (a.children.size() != b.children.size()) return path + ": child count differs";
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    const TCfbNode& x = a.children[i];
    const TCfbNode& y = b.children[i];
    std::string where = path + "/" + Utf8(x.name);
    if (x.name != y.name) return where + ": name differs from " + Utf8(y.name);
    std::string inner = TreeDifference(x, y, where);
    if (!inner.empty()) return inner;
  }
  return "";
}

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

// ---------------------------------------------------- looking at a file --

std::uint32_t Le32(const Bytes& f, std::size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (std::uint32_t{f[at + 3]} << 24);
}
std::uint16_t Le16(const Bytes& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
void Set32(Bytes& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Set16(Bytes& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Where things are in a valid file: FAT, directory, mini FAT. Used to aim
// damage precisely; it trusts the file.
class TLayout {
 public:
  explicit TLayout(const Bytes& f) : f_(f) {
    sector_size_ = 1u << Le16(f, 0x1E);
    std::uint32_t fat_count = Le32(f, 0x2C);
    for (std::uint32_t i = 0; i < fat_count && i < 109; ++i)
      fat_sectors_.push_back(Le32(f, 0x4C + 4 * i));
    for (std::uint32_t d = Le32(f, 0x44); fat_sectors_.size() < fat_count;
         d = Le32(f, Offset(d) + sector_size_ - 4)) {
      difat_sectors_.push_back(d);
      for (std::uint32_t i = 0; i + 1 < sector_size_ / 4 && fat_sectors_.size() < fat_count; ++i) {
        fat_sectors_.push_back(Le32(f, Offset(d) + 4 * i));
      }
    }
    dir_sectors_ = Chain(Le32(f, 0x30));
    minifat_sectors_ = Chain(Le32(f, 0x3C));
  }

  std::size_t Offset(std::uint32_t sector) const {
    return (sector + std::size_t{1}) * sector_size_;
  }
  std::size_t FatEntry(std::uint32_t s) const {
    return Offset(fat_sectors_[s / (sector_size_ / 4)]) + 4 * (s % (sector_size_ / 4));
  }
  std::uint32_t Next(std::uint32_t s) const { return Le32(f_, FatEntry(s)); }
  std::vector<std::uint32_t> Chain(std::uint32_t s) const {
    std::vector<std::uint32_t> out;
    for (; s != kEnd && s != kFree; s = Next(s)) out.push_back(s);
    return out;
  }
  std::size_t MiniFatEntry(std::uint32_t m) const {
    return Offset(minifat_sectors_[m / (sector_size_ / 4)]) + 4 * (m % (sector_size_ / 4));
  }
  std::vector<std::uint32_t> MiniChain(std::uint32_t m) const {
    std::vector<std::uint32_t> out;
    for (; m != kEnd && m != kFree; m = Le32(f_, MiniFatEntry(m))) out.push_back(m);
    return out;
  }
  std::uint32_t EntryCount() const {
    return static_cast<std::uint32_t>(dir_sectors_.size() * sector_size_ / 128);
  }
  std::size_t Entry(std::uint32_t i) const {
    return Offset(dir_sectors_[i / (sector_size_ / 128)]) + 128 * (i % (sector_size_ / 128));
  }
  std::u16string Name(std::uint32_t i) const {
    std::u16string name;
    std::size_t length = Le16(f_, Entry(i) + 64);  // bytes, with the terminating zero
    for (std::size_t k = 0; k + 2 < length; k += 2)
      name += static_cast<char16_t>(Le16(f_, Entry(i) + k));
    return name;
  }
  std::uint32_t Find(std::u16string_view name) const {
    for (std::uint32_t i = 0; i < EntryCount(); ++i) {
      if (f_[Entry(i) + 66] != 0 && Name(i) == name) return i;
    }
    ADD_FAILURE() << "no entry " << Utf8(name);
    return 0;
  }
  std::uint8_t Type(std::uint32_t i) const { return f_[Entry(i) + 66]; }
  std::uint8_t Color(std::uint32_t i) const { return f_[Entry(i) + 67]; }
  std::uint32_t Left(std::uint32_t i) const { return Le32(f_, Entry(i) + 68); }
  std::uint32_t Right(std::uint32_t i) const { return Le32(f_, Entry(i) + 72); }
  std::uint32_t Child(std::uint32_t i) const { return Le32(f_, Entry(i) + 76); }
  std::uint32_t Start(std::uint32_t i) const { return Le32(f_, Entry(i) + 116); }
  std::uint32_t Size(std::uint32_t i) const { return Le32(f_, Entry(i) + 120); }

  const std::vector<std::uint32_t>& DifatSectors() const { return difat_sectors_; }
  const std::vector<std::uint32_t>& DirSectors() const { return dir_sectors_; }

 private:
  const Bytes& f_;
  std::uint32_t sector_size_ = 512;
  std::vector<std::uint32_t> fat_sectors_;
  std::vector<std::uint32_t> difat_sectors_;
  std::vector<std::uint32_t> dir_sectors_;
  std::vector<std::uint32_t> minifat_sectors_;
};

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

TCfbNode MacroProjectTree() {
  return Root({
      Stream(u"Workbook", Pattern(20000, 1)),
      Storage(u"_VBA_PROJECT_CUR",
              {Stream(u"PROJECT", Pattern(450, 2)), Stream(u"PROJECTwm", Pattern(60, 3)),
               Storage(u"VBA",
                       {Stream(u"_VBA_PROJECT", Pattern(2300, 4)), Stream(u"dir", Pattern(700, 5)),
                        Stream(u"ThisWorkbook", Pattern(5200, 6)),
                        Stream(u"Module1", Pattern(1300, 7)), Stream(u"__SRP_0", Pattern(0, 8))})}),
      Stream(u"Ctls", Pattern(110, 9)),
  });
}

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

TEST(CfbTest, RoundTripsAndIndependentReaderAgrees) {
  inspect::TTempDir dir;
  for (const TRoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.label);
    Bytes file = CfbWrite(c.root);
    ASSERT_EQ(file.size() % 512, 0u);

    TCfbNode back;
    TCfbError error;
    ASSERT_TRUE(CfbRead(file, &back, &error)) << error.message << " at " << error.offset;
    EXPECT_TRUE(back.is_storage);
    EXPECT_EQ(back.name, u"Root Entry");
    EXPECT_EQ(TreeDifference(c.root, back, ""), "");

    TLayout layout(file);
    EXPECT_EQ(CheckDirectory(file), "");
    EXPECT_EQ(layout.Size(0) > 0, c.mini_stream) << "mini stream size " << layout.Size(0);
    EXPECT_GE(layout.DifatSectors().size(), c.min_difat);
    Bytes class_id(file.begin() + static_cast<std::ptrdiff_t>(layout.Entry(0) + 80),
                   file.begin() + static_cast<std::ptrdiff_t>(layout.Entry(0) + 96));
    EXPECT_EQ(class_id, Bytes(16, 0));

    std::string path = dir.File("roundtrip.cfb");
    inspect::WriteWholeFile(path, file);
    inspect::TXlsInspection seen = inspect::RunXlsInspect(path, /*cfb_only=*/true);
    ASSERT_TRUE(seen.ok) << seen.error;
    EXPECT_EQ(seen.major_version, 3);
    EXPECT_EQ(seen.sector_size, 512);
    std::set<std::tuple<std::string, std::uint64_t, std::uint32_t>> ours;
    std::set<std::tuple<std::string, std::uint64_t, std::uint32_t>> theirs;
    std::set<std::string> our_storages;
    Flatten(c.root, "", &ours, &our_storages);
    for (const auto& s : seen.streams) theirs.insert({s.path, s.size, s.crc32});
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(our_storages, std::set<std::string>(seen.storages.begin(), seen.storages.end()));
  }
}

TEST(CfbTest, StreamsAtTheCutoffLieWhereTheFormatSays) {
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

TEST(CfbTest, StreamsGivenInPiecesMakeTheSameFile) {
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

TEST(CfbTest, FindChildIgnoresCase) {
  TCfbNode root = Root({Stream(u"Workbook", {1}), Stream(u"\u00c4rger", {2}),
                        Storage(u"_VBA_PROJECT_CUR", {}), Stream(u"\u0416\u0443\u043a", {3})});
  Bytes file = CfbWrite(root);
  TCfbNode back;
  TCfbError error;
  ASSERT_TRUE(CfbRead(file, &back, &error)) << error.message;
  struct {
    std::u16string_view query;
    const char16_t* found;
  } rows[] = {
      {u"workbook", u"Workbook"},
      {u"WORKBOOK", u"Workbook"},
      {u"\u00e4RGER", u"\u00c4rger"},
      {u"_vba_project_cur", u"_VBA_PROJECT_CUR"},
      {u"\u0436\u0423\u041a", u"\u0416\u0443\u043a"},
      {u"Book", nullptr},
      {u"Workbook ", nullptr},
      {u"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Utf8(row.query));
    const TCfbNode* hit = CfbFindChild(back, row.query);
    if (row.found == nullptr) {
      EXPECT_EQ(hit, nullptr);
    } else {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->name, row.found);
    }
  }
}

TEST(CfbTest, NameOrderIsLengthFirstThenUpperCase) {
  struct {
    std::u16string_view a, b;
    int sign;
  } rows[] = {
      {u"Zz", u"aaa", -1},       {u"abc", u"ABC", 0},       {u"abc", u"ABD", -1},
      {u"b", u"A", 1},           {u"_", u"a", 1},  // 'a' compares as 'A' (0x41), below '_' (0x5F)
      {u"\u00e9", u"\u00c9", 0}, {u"\u00ff", u"\u0178", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Utf8(row.a) + " vs " + Utf8(row.b));
    int got = CfbCompareNames(row.a, row.b);
    EXPECT_EQ((got > 0) - (got < 0), row.sign);
    int reverse = CfbCompareNames(row.b, row.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -row.sign);
  }
}

TEST(CfbTest, WriterRefusesTreesItCannotStore) {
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

// ----------------------------------------------------------- version 4 --

// A version-4 file (4096-byte sectors) laid out by hand: sector 0 FAT,
// 1 directory, 2 mini FAT, 3 mini stream, 4-5 "Workbook" (5000 bytes).
Bytes Version4File(const Bytes& workbook, const Bytes& small) {
  constexpr std::size_t kSector = 4096;
  Bytes f(kSector * 7, 0);
  auto at = [&](std::uint32_t s) { return (s + std::size_t{1}) * kSector; };
  const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), signature, 8);
  Set16(f, 0x18, 0x3E);
  Set16(f, 0x1A, 4);
  Set16(f, 0x1C, 0xFFFE);
  Set16(f, 0x1E, 12);
  Set16(f, 0x20, 6);
  Set32(f, 0x28, 1);  // directory sectors
  Set32(f, 0x2C, 1);  // FAT sectors
  Set32(f, 0x30, 1);  // first directory sector
  Set32(f, 0x38, 4096);
  Set32(f, 0x3C, 2);  // first mini FAT sector
  Set32(f, 0x40, 1);
  Set32(f, 0x44, kEnd);
  Set32(f, 0x48, 0);
  for (int i = 0; i < 109; ++i) Set32(f, 0x4C + 4 * i, i == 0 ? 0 : kFree);
  // FAT
  for (std::uint32_t i = 0; i < kSector / 4; ++i) Set32(f, at(0) + 4 * i, kFree);
  Set32(f, at(0) + 0, kFatMark);
  Set32(f, at(0) + 4, kEnd);
  Set32(f, at(0) + 8, kEnd);
  Set32(f, at(0) + 12, kEnd);
  Set32(f, at(0) + 16, 5);
  Set32(f, at(0) + 20, kEnd);
  // directory: root, "Workbook" (black, top of the root's tree), "Small" (red, left of it)
  auto entry = [&](std::uint32_t i, std::u16string_view name, std::uint8_t type, std::uint8_t color,
                   std::uint32_t left, std::uint32_t right, std::uint32_t child,
                   std::uint32_t start, std::uint32_t size) {
    std::size_t p = at(1) + 128 * i;
    for (std::size_t k = 0; k < name.size(); ++k) Set16(f, p + 2 * k, name[k]);
    Set16(f, p + 64, static_cast<std::uint16_t>(name.empty() ? 0 : 2 * (name.size() + 1)));
    f[p + 66] = type;
    f[p + 67] = color;
    Set32(f, p + 68, left);
    Set32(f, p + 72, right);
    Set32(f, p + 76, child);
    Set32(f, p + 116, start);
    Set32(f, p + 120, size);
  };
  for (std::uint32_t i = 0; i < kSector / 128; ++i) entry(i, u"", 0, 0, kNone, kNone, kNone, 0, 0);
  std::uint32_t mini_bytes = static_cast<std::uint32_t>((small.size() + 63) / 64 * 64);
  entry(0, u"Root Entry", 5, 1, kNone, kNone, 1, 3, mini_bytes);
  entry(1, u"Workbook", 2, 1, 2, kNone, kNone, 4, static_cast<std::uint32_t>(workbook.size()));
  entry(2, u"Small", 2, 0, kNone, kNone, kNone, 0, static_cast<std::uint32_t>(small.size()));
  // mini FAT: one chain from mini sector 0
  for (std::uint32_t i = 0; i < kSector / 4; ++i) Set32(f, at(2) + 4 * i, kFree);
  std::uint32_t minis = mini_bytes / 64;
  for (std::uint32_t i = 0; i < minis; ++i) Set32(f, at(2) + 4 * i, i + 1 < minis ? i + 1 : kEnd);
  std::memcpy(f.data() + at(3), small.data(), small.size());
  std::memcpy(f.data() + at(4), workbook.data(), workbook.size());
  return f;
}

TEST(CfbTest, ReadsVersion4) {
  Bytes workbook = Pattern(5000, 21);
  Bytes small = Pattern(100, 22);
  Bytes file = Version4File(workbook, small);

  TCfbNode back;
  TCfbError error;
  ASSERT_TRUE(CfbRead(file, &back, &error)) << error.message << " at " << error.offset;
  // Directory-entry order: "Workbook" is entry 1, "Small" entry 2.
  EXPECT_EQ(
      TreeDifference(Root({Stream(u"Workbook", workbook), Stream(u"Small", small)}), back, ""), "");

  inspect::TTempDir dir;
  std::string path = dir.File("v4.cfb");
  inspect::WriteWholeFile(path, file);
  inspect::TXlsInspection seen = inspect::RunXlsInspect(path, /*cfb_only=*/true);
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.major_version, 4);
  EXPECT_EQ(seen.sector_size, 4096);
  ASSERT_NE(seen.Stream("Workbook"), nullptr);
  EXPECT_EQ(seen.Stream("Workbook")->crc32, inspect::Crc32(workbook));
  ASSERT_NE(seen.Stream("Small"), nullptr);
  EXPECT_EQ(seen.Stream("Small")->crc32, inspect::Crc32(small));

  // Written again, it becomes a version-3 file with the same content.
  Bytes again = CfbWrite(back);
  TCfbNode third;
  ASSERT_TRUE(CfbRead(again, &third, &error)) << error.message;
  EXPECT_EQ(TreeDifference(back, third, ""), "");

  // A version-4 header must say 4096-byte sectors.
  Set16(file, 0x1E, 9);
  EXPECT_FALSE(CfbRead(file, &back, &error));
  EXPECT_NE(error.message.find("sector shift"), std::string::npos) << error.message;
}

// --------------------------------------------------------------- damage --

// The file every damage row starts from: two regular streams, three streams
// in the mini stream (one inside a storage).
TCfbNode DamageBaseTree() {
  return Root({Stream(u"Workbook", Pattern(20000, 1)), Stream(u"Second", Pattern(10000, 2)),
               Stream(u"Small", Pattern(3000, 3)), Stream(u"Other", Pattern(200, 4)),
               Storage(u"_VBA_PROJECT_CUR", {Stream(u"dir", Pattern(500, 5))})});
}

struct TDamage {
  const char* label;
  std::function<void(Bytes&, const TLayout&)> damage;
  const char* message;  // expected in the error message
};

std::vector<TDamage> DamageRows() {
  auto entry_of = [](const TLayout& l, std::u16string_view name) { return l.Find(name); };
  return {
      {"signature", [](Bytes& f, const TLayout&) { f[0] ^= 0xFF; }, "signature"},
      {"cut inside the header", [](Bytes& f, const TLayout&) { f.resize(300); }, "shorter than"},
      {"cut inside the FAT", [](Bytes& f, const TLayout&) { f.resize(f.size() - 100); },
       "cut off by the end"},
      {"cut to a few sectors", [](Bytes& f, const TLayout&) { f.resize(512 * 12); },
       "outside the file"},
      {"major version 5", [](Bytes& f, const TLayout&) { Set16(f, 0x1A, 5); }, "major version"},
      {"sector shift 12 in version 3", [](Bytes& f, const TLayout&) { Set16(f, 0x1E, 12); },
       "sector shift"},
      {"sector shift 7", [](Bytes& f, const TLayout&) { Set16(f, 0x1E, 7); }, "sector shift"},
      {"mini sector shift 5", [](Bytes& f, const TLayout&) { Set16(f, 0x20, 5); },
       "mini sector shift"},
      {"mini-stream cutoff", [](Bytes& f, const TLayout&) { Set32(f, 0x38, 8192); }, "cutoff"},
      {"FAT sector count beyond the file",
       [](Bytes& f, const TLayout&) { Set32(f, 0x2C, 0x7FFFFFFF); }, "FAT sectors in a file"},
      {"no FAT sectors", [](Bytes& f, const TLayout&) { Set32(f, 0x2C, 0); }, "no FAT sectors"},
      {"FAT sector listed twice",
       [](Bytes& f, const TLayout&) {
         Set32(f, 0x2C, 2);
         Set32(f, 0x50, Le32(f, 0x4C));
       },
       "also used by the FAT"},
      {"directory outside the file", [](Bytes& f, const TLayout&) { Set32(f, 0x30, 99999); },
       "outside the file"},
      {"stream chain loops",
       [=](Bytes& f, const TLayout& l) {
         auto chain = l.Chain(l.Start(entry_of(l, u"Workbook")));
         Set32(f, l.FatEntry(chain.back()), chain.front());
       },
       "loops at sector"},
      {"stream chain points outside the file",
       [=](Bytes& f, const TLayout& l) {
         Set32(f, l.FatEntry(l.Start(entry_of(l, u"Workbook"))), 0x00100000);
       },
       "outside the file"},
      {"stream chain reaches a free sector mark",
       [=](Bytes& f, const TLayout& l) {
         Set32(f, l.FatEntry(l.Start(entry_of(l, u"Workbook"))), kFree);
       },
       "free"},
      {"two stream chains cross",
       [=](Bytes& f, const TLayout& l) {
         // "Workbook" is read first and holds its sectors; "Second" runs into them.
         auto chain = l.Chain(l.Start(entry_of(l, u"Second")));
         Set32(f, l.FatEntry(chain[3]), l.Chain(l.Start(entry_of(l, u"Workbook")))[2]);
       },
       "crosses stream"},
      {"stream starts in the directory",
       [=](Bytes& f, const TLayout& l) {
         Set32(f, l.Entry(entry_of(l, u"Second")) + 116, l.DirSectors()[0]);
       },
       "crosses the directory"},
      {"stream longer than its chain",
       [=](Bytes& f, const TLayout& l) {
         Set32(f, l.Entry(entry_of(l, u"Workbook")) + 120, 30000);
       },
       "claims 30000 bytes"},
      {"mini stream longer than its mini chain",
       [=](Bytes& f, const TLayout& l) { Set32(f, l.Entry(entry_of(l, u"Small")) + 120, 3500); },
       "claims 3500 bytes"},
      {"mini chain loops",
       [=](Bytes& f, const TLayout& l) {
         auto chain = l.MiniChain(l.Start(entry_of(l, u"Small")));
         Set32(f, l.MiniFatEntry(chain.back()), chain[1]);
       },
       "loops at mini sector"},
      {"mini chain points outside the mini stream",
       [=](Bytes& f, const TLayout& l) {
         Set32(f, l.MiniFatEntry(l.Start(entry_of(l, u"Small"))), 5000);
       },
       "outside the mini stream"},
      {"two mini chains cross",
       [=](Bytes& f, const TLayout& l) {
         auto chain = l.MiniChain(l.Start(entry_of(l, u"Small")));
         Set32(f, l.MiniFatEntry(chain.back()), l.Start(entry_of(l, u"dir")));
       },
       "crosses stream"},
      {"root's mini stream longer than its chain",
       [](Bytes& f, const TLayout& l) { Set32(f, l.Entry(0) + 120, 1000000); },
       "the mini stream claims"},
      {"sibling tree loops",
       [=](Bytes& f, const TLayout& l) {
         std::uint32_t top = l.Child(0);
         Set32(f, l.Entry(top) + 68, top);
       },
       "reached twice"},
      {"storage contains the root",
       [=](Bytes& f, const TLayout& l) {
         Set32(f, l.Entry(entry_of(l, u"_VBA_PROJECT_CUR")) + 76, 0);
       },
       "reached twice"},
      {"sibling out of range",
       [=](Bytes& f, const TLayout& l) { Set32(f, l.Entry(l.Child(0)) + 72, 5000); },
       "out of range"},
      {"entry of unused type",
       [=](Bytes& f, const TLayout& l) { f[l.Entry(entry_of(l, u"Other")) + 66] = 0; },
       "has type 0"},
      {"first entry not the root", [](Bytes& f, const TLayout& l) { f[l.Entry(0) + 66] = 1; },
       "not the root"},
      {"two siblings named alike",
       [=](Bytes& f, const TLayout& l) {
         std::size_t p = l.Entry(entry_of(l, u"Other"));
         std::u16string_view name = u"sMALL";
         for (std::size_t k = 0; k < name.size(); ++k) Set16(f, p + 2 * k, name[k]);
       },
       "share the name"},
      {"name length odd",
       [=](Bytes& f, const TLayout& l) { Set16(f, l.Entry(entry_of(l, u"Other")) + 64, 11); },
       "name length"},
      {"name length beyond 32 characters",
       [=](Bytes& f, const TLayout& l) { Set16(f, l.Entry(entry_of(l, u"Other")) + 64, 66); },
       "name length"},
      {"empty name",
       [=](Bytes& f, const TLayout& l) { Set16(f, l.Entry(entry_of(l, u"Other")) + 64, 2); },
       "name length"},
      {"mini FAT count beyond its chain", [](Bytes& f, const TLayout&) { Set32(f, 0x40, 3); },
       "mini FAT sectors"},
  };
}

TEST(CfbTest, DamagedFilesFailWithAnErrorSayingWhat) {
  const Bytes base = CfbWrite(DamageBaseTree());
  {
    TCfbNode ok;
    TCfbError error;
    ASSERT_TRUE(CfbRead(base, &ok, &error)) << error.message;
  }
  TLayout layout(base);
  for (const TDamage& row : DamageRows()) {
    SCOPED_TRACE(row.label);
    Bytes file = base;
    row.damage(file, layout);
    TCfbNode root = Root({Stream(u"stale", {1})});
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error));
    EXPECT_NE(error.message.find(row.message), std::string::npos) << error.message;
    EXPECT_LE(error.offset, std::max(file.size(), std::size_t{512}));
    EXPECT_TRUE(root.children.empty());
  }
}

TEST(CfbTest, DamageReportsWhereItWasFound) {
  const Bytes base = CfbWrite(DamageBaseTree());
  TLayout l(base);
  std::uint32_t workbook = l.Find(u"Workbook");
  auto chain = l.Chain(l.Start(workbook));
  struct {
    const char* label;
    std::size_t patch_at;
    std::uint32_t value;
    std::uint64_t offset;  // where the error must point
  } rows[] = {
      // The FAT entry that sends the chain outside the file.
      {"chain outside", l.FatEntry(chain[5]), 0x00200000, l.FatEntry(chain[5])},
      // The directory entry's size field.
      {"size lies", l.Entry(workbook) + 120, 40000, l.Entry(workbook) + 120},
      // The sibling pointer of the entry.
      {"sibling out of range", l.Entry(workbook) + 72, 999, l.Entry(workbook) + 72},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Bytes file = base;
    Set32(file, row.patch_at, row.value);
    TCfbNode root;
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error));
    EXPECT_EQ(error.offset, row.offset) << error.message;
  }
}

TEST(CfbTest, DamagedDifatFails) {
  // 8.5 MiB of stream: 137 FAT sectors, 28 of them listed in a DIFAT sector.
  const Bytes base = CfbWrite(Root({Stream(u"Workbook", Pattern(8u << 20 | 512u << 10, 1))}));
  TLayout l(base);
  ASSERT_EQ(l.DifatSectors().size(), 1u);
  std::uint32_t difat = l.DifatSectors()[0];
  std::size_t difat_at = l.Offset(difat);
  std::uint32_t fat_count = Le32(base, 0x2C);
  struct {
    const char* label;
    std::function<void(Bytes&)> damage;
    const char* message;
  } rows[] = {
      {"DIFAT loops",
       [&](Bytes& f) {
         Set32(f, 0x2C, 109 + 127 + 1);
         Set32(f, difat_at + 508, difat);
       },
       "DIFAT loops"},
      {"DIFAT ends early", [&](Bytes& f) { Set32(f, 0x2C, 109 + 127 + 1); }, "DIFAT ends after"},
      {"DIFAT sector outside the file", [&](Bytes& f) { Set32(f, 0x44, 0x00FFFFFF); },
       "outside the file"},
      {"DIFAT lists a sector outside the file",
       [&](Bytes& f) { Set32(f, difat_at + 8, 0x00FFFFFF); }, "outside the file"},
      {"DIFAT count lies", [&](Bytes& f) { Set32(f, 0x48, 2); }, "DIFAT sectors"},
      {"FAT sector is the DIFAT sector",
       [&](Bytes& f) { Set32(f, difat_at + 4 * (fat_count - 110), difat); },
       "also used by the DIFAT"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Bytes file = base;
    row.damage(file);
    TCfbNode root;
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error));
    EXPECT_NE(error.message.find(row.message), std::string::npos) << error.message;
  }
}

TEST(CfbTest, EveryTruncationFailsCleanly) {
  // No cut of a valid file reads out of bounds or is taken as valid.
  const Bytes base = CfbWrite(MacroProjectTree());
  for (std::size_t size = 0; size < base.size(); size += 37) {
    Bytes file(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(size));
    TCfbNode root;
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error)) << size;
  }
}

TEST(CfbTest, SignatureCheck) {
  Bytes file = CfbWrite(Root({}));
  EXPECT_TRUE(CfbHasSignature(file));
  EXPECT_FALSE(CfbHasSignature(std::span<const std::uint8_t>(file).first(7)));
  file[7] = 0;
  EXPECT_FALSE(CfbHasSignature(file));
}

}  // namespace
}  // namespace velmora
