/*
 * Tests CfbRead, the compound file reader. A version-4 file built by hand must read back, agree
 * with the external inspection tool and survive being written again. Damaged copies of a file
 * written by CfbWrite must then fail with a message naming the problem and an offset pointing at
 * the bytes at fault, and leave the output tree empty. Each damage row patches one field of the
 * base bytes with Set16 or Set32, at offsets that TLayout computes from the undamaged file.
 */
#include "workbook/CfbReader.h"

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
#include "workbook/CfbWriter.h"

namespace velmora {
namespace {

using namespace cfb_test;

// ----------------------------------------------------------- version 4 --

// A version-4 file (4096-byte sectors) laid out by hand: sector 0 FAT,
// 1 directory, 2 mini FAT, 3 mini stream, 4-5 "Workbook" (5000 bytes).
Bytes Version4File(const Bytes& workbook, const Bytes& small) {
  constexpr std::size_t kSector = 4096;
  // A 4096-byte header followed by sectors 0 to 5. at(s) gives (s+1)*4096 because the header takes
  // the first sector's space.
  Bytes f(kSector * 7, 0);
  auto at = [&](std::uint32_t s) { return (s + std::size_t{1}) * kSector; };
  const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), signature, 8);
  Set16(f, 0x18, 0x3E);
  // Major version 4: the damage rows put the major version at 0x1A.
  Set16(f, 0x1A, 4);
  Set16(f, 0x1C, 0xFFFE);
  // A sector shift of 12 gives 2^12 = 4096-byte sectors, which a version-4 header requires.
  Set16(f, 0x1E, 12);
  // A mini sector shift of 6 gives the 64-byte mini sectors that the mini FAT below counts in.
  Set16(f, 0x20, 6);
  Set32(f, 0x28, 1);  // directory sectors
  Set32(f, 0x2C, 1);  // FAT sectors
  Set32(f, 0x30, 1);  // first directory sector
  // Cutoff 4096: the 100-byte "Small" stream is below it and lives in the mini stream, while the
  // 5000-byte "Workbook" uses regular sectors.
  Set32(f, 0x38, 4096);
  Set32(f, 0x3C, 2);  // first mini FAT sector
  Set32(f, 0x40, 1);
  Set32(f, 0x44, kEnd);
  Set32(f, 0x48, 0);
  // The header holds 109 FAT sector numbers. Only the first is used, and it names sector 0.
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
    // Each 128-byte entry holds the UTF-16 name at 0, the name length in bytes at 64 (including
    // the terminator, so "Workbook" gives 18), the type at 66, the colour at 67, the left, right
    // and child pointers at 68, 72 and 76, the start sector at 116 and the size at 120.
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
  // All 32 entries of the sector are first written as empty with no links, then the first three
  // are filled in.
  for (std::uint32_t i = 0; i < kSector / 128; ++i) entry(i, u"", 0, 0, kNone, kNone, kNone, 0, 0);
  // The root's size is the mini stream's length in whole 64-byte mini sectors: 100 bytes round up
  // to 128, which is 2 mini sectors.
  std::uint32_t mini_bytes = static_cast<std::uint32_t>((small.size() + 63) / 64 * 64);
  entry(0, u"Root Entry", 5, 1, kNone, kNone, 1, 3, mini_bytes);
  entry(1, u"Workbook", 2, 1, 2, kNone, kNone, 4, static_cast<std::uint32_t>(workbook.size()));
  entry(2, u"Small", 2, 0, kNone, kNone, kNone, 0, static_cast<std::uint32_t>(small.size()));
  // mini FAT: one chain from mini sector 0
  for (std::uint32_t i = 0; i < kSector / 4; ++i) Set32(f, at(2) + 4 * i, kFree);
  std::uint32_t minis = mini_bytes / 64;
  // Mini sector 0 links to 1, and the last mini sector ends the chain.
  for (std::uint32_t i = 0; i < minis; ++i) Set32(f, at(2) + 4 * i, i + 1 < minis ? i + 1 : kEnd);
  std::memcpy(f.data() + at(3), small.data(), small.size());
  std::memcpy(f.data() + at(4), workbook.data(), workbook.size());
  return f;
}

TEST(CfbReaderTest, ReadsVersion4) {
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
  // The tool reads only the compound file structure, and each stream's CRC-32 must match the bytes
  // written.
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
  // damage receives the bytes together with the layout of the undamaged base, so offsets are found
  // before anything changes.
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
         // The count says two FAT sectors, and the second header slot repeats the first, so one
         // sector is listed twice.
         Set32(f, 0x50, Le32(f, 0x4C));
       },
       "also used by the FAT"},
      {"directory outside the file", [](Bytes& f, const TLayout&) { Set32(f, 0x30, 99999); },
       "outside the file"},
      {"stream chain loops",
       [=](Bytes& f, const TLayout& l) {
         auto chain = l.Chain(l.Start(entry_of(l, u"Workbook")));
         // The FAT entry of Workbook's last sector is pointed back at its first sector.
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
         // Second's fourth link is redirected into Workbook's third sector. Workbook is read first
         // and already owns that sector, so the error is reported on Second.
         Set32(f, l.FatEntry(chain[3]), l.Chain(l.Start(entry_of(l, u"Workbook")))[2]);
       },
       "crosses stream"},
      {"stream starts in the directory",
       [=](Bytes& f, const TLayout& l) {
         // Second's start field, at +116, is set to the first directory sector.
         Set32(f, l.Entry(entry_of(l, u"Second")) + 116, l.DirSectors()[0]);
       },
       "crosses the directory"},
      {"stream longer than its chain",
       [=](Bytes& f, const TLayout& l) {
         // 20000 bytes fill 40 sectors of 512 bytes (20480 bytes), so a claim of 30000 runs past
         // the chain.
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
         // The end of Small's mini chain is linked to the start of dir's, so both streams claim
         // the same mini sectors.
         Set32(f, l.MiniFatEntry(chain.back()), l.Start(entry_of(l, u"dir")));
       },
       "crosses stream"},
      {"root's mini stream longer than its chain",
       [](Bytes& f, const TLayout& l) { Set32(f, l.Entry(0) + 120, 1000000); },
       "the mini stream claims"},
      {"sibling tree loops",
       [=](Bytes& f, const TLayout& l) {
         std::uint32_t top = l.Child(0);
         // Child(0) is the entry at the top of the root's tree, and its left pointer is set to
         // itself.
         Set32(f, l.Entry(top) + 68, top);
       },
       "reached twice"},
      {"storage contains the root",
       [=](Bytes& f, const TLayout& l) {
         // The storage's child pointer is set to entry 0, so a walk would reach the root a second
         // time.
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
         // "sMALL" overwrites the five characters of "Other" and keeps the same length, so the
         // reader must compare sibling names without regard to case to report a clash.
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

TEST(CfbReaderTest, DamagedFilesFailWithAnErrorSayingWhat) {
  // The undamaged base must read, so every failure below comes from its single patch.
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
    // The output starts with a stale child, so the check at the end shows that a failed read
    // clears it.
    TCfbNode root = Root({Stream(u"stale", {1})});
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error));
    EXPECT_NE(error.message.find(row.message), std::string::npos) << error.message;
    // Files cut shorter than 512 bytes may report an offset up to 512, the header's size.
    EXPECT_LE(error.offset, std::max(file.size(), std::size_t{512}));
    EXPECT_TRUE(root.children.empty());
  }
}

TEST(CfbReaderTest, DamageReportsWhereItWasFound) {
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

TEST(CfbReaderTest, EachKindOfDamageNamesTheBytesAtFault) {
  // Every row breaks one thing and expects the error at the field or table
  // entry that holds the bad value: the header field, the FAT or mini FAT
  // entry whose link is wrong, or the directory entry's field.
  const Bytes base = CfbWrite(DamageBaseTree());
  const TLayout l(base);
  const std::uint32_t workbook = l.Find(u"Workbook");
  const std::uint32_t second = l.Find(u"Second");
  const std::uint32_t small = l.Find(u"Small");
  const std::uint32_t storage = l.Find(u"_VBA_PROJECT_CUR");
  const std::uint32_t dir = l.Find(u"dir");
  const auto chain = l.Chain(l.Start(workbook));
  const auto mini_chain = l.MiniChain(l.Start(small));
  const auto dir_chain = l.DirSectors();
  // The directory chain needs at least two sectors so that the loop row links its last sector back
  // to an earlier one.
  ASSERT_GE(dir_chain.size(), 2u);
  struct {
    const char* label;
    std::size_t patch_at;
    std::uint32_t value;
    const char* message;
    std::uint64_t offset;
  } rows[] = {
      {"bad signature", 0, 0xE011CFD1, "signature", 0},
      {"bad byte order mark", 0x1C, 0x0009FEFF, "byte order", 0x1C},
      {"major version 2", 0x18, 0x0002003E, "major version", 0x1A},
      {"stream chain loops", l.FatEntry(chain.back()), chain.front(), "loops at sector",
       l.FatEntry(chain.back())},
      {"directory chain loops", l.FatEntry(dir_chain.back()), dir_chain.front(), "loops at sector",
       l.FatEntry(dir_chain.back())},
      {"mini chain loops", l.MiniFatEntry(mini_chain.back()), mini_chain.front(),
       "loops at mini sector", l.MiniFatEntry(mini_chain.back())},
      {"FAT sector number beyond the file", 0x4C, 0x00FFFFFF, "outside the file", 0x4C},
      {"directory start beyond the file", 0x30, 0x00FFFFFF, "outside the file", 0x30},
      {"mini FAT start beyond the file", 0x3C, 0x00FFFFFF, "outside the file", 0x3C},
      {"stream start beyond the file", l.Entry(second) + 116, 0x00FFFFFF, "outside the file",
       l.Entry(second) + 116},
      {"chain link beyond the file", l.FatEntry(chain[1]), 0xFFFFFFF0, "outside the file",
       l.FatEntry(chain[1])},
      {"mini chain link beyond the mini stream", l.MiniFatEntry(mini_chain[2]), 0x00FFFFFF,
       "outside the mini stream", l.MiniFatEntry(mini_chain[2])},
      {"sibling beyond the directory", l.Entry(l.Child(0)) + 68, 0x00FFFFFF, "out of range",
       l.Entry(l.Child(0)) + 68},
      {"sibling tree cycle", l.Entry(l.Child(0)) + 72, l.Child(0), "reached twice",
       l.Entry(l.Child(0)) + 72},
      {"storage's child is the root", l.Entry(storage) + 76, 0, "reached twice",
       l.Entry(storage) + 76},
      {"stream's sibling is its own storage", l.Entry(dir) + 72, storage, "reached twice",
       l.Entry(dir) + 72},
      {"stream size beyond the file", l.Entry(workbook) + 120, 0x7FFFFFFF, "claims",
       l.Entry(workbook) + 120},
      {"mini stream size beyond the file", l.Entry(0) + 120, 0x7FFFFFFF, "claims",
       l.Entry(0) + 120},
      {"stream size beyond its mini chain", l.Entry(small) + 120, 4000, "claims",
       l.Entry(small) + 120},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Bytes file = base;
    Set32(file, row.patch_at, row.value);
    TCfbNode root = Root({Stream(u"stale", {1})});
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error));
    EXPECT_NE(error.message.find(row.message), std::string::npos) << error.message;
    EXPECT_EQ(error.offset, row.offset) << error.message;
    EXPECT_TRUE(root.children.empty());
  }
}

TEST(CfbReaderTest, DamagedDifatFails) {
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
         // 237 FAT sectors is more than the header's 109 plus one DIFAT sector's 127 entries, so
         // the reader has to follow the next-sector link in the DIFAT sector's last four bytes
         // (offset 508), which now points back to the same sector.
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

TEST(CfbReaderTest, EveryTruncationFailsCleanly) {
  // No cut of a valid file reads out of bounds or is taken as valid.
  const Bytes base = CfbWrite(MacroProjectTree());
  // Every prefix in steps of 37 bytes, starting with the empty file, must be rejected, because
  // none of them holds the whole structure.
  for (std::size_t size = 0; size < base.size(); size += 37) {
    Bytes file(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(size));
    TCfbNode root;
    TCfbError error;
    EXPECT_FALSE(CfbRead(file, &root, &error)) << size;
  }
}
}  // namespace
}  // namespace velmora
