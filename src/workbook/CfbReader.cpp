/*
 * Reads a compound file held in memory into a TCfbNode tree, checking its structure as it goes.
 * TCfbReader::Read runs fixed steps, each using fields the earlier ones filled: the header's
 * numbers, the FAT gathered through the header and the DIFAT chain, the directory chain, the mini
 * stream and mini FAT, and finally the tree with each reached stream's bytes. Each regular and
 * mini sector is claimed by one owner as chains are followed, so loops and chains sharing a sector
 * are caught. Any fault throws TDamage with a message and file offset, which CfbRead turns into a
 * false result.
 */
#include "workbook/CfbReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "workbook/XlsBytes.h"

namespace velmora {

using namespace cfb;

namespace {

// Owners of sectors while a file is checked; a stream's owner is its entry
// number plus kOwnerEntryBase.
enum : std::uint32_t {
  kOwnerNone = 0,
  kOwnerFat,
  kOwnerDifat,
  kOwnerDirectory,
  kOwnerMiniFat,
  kOwnerMiniStream,
  // Entry numbers start at 16, above every fixed owner, so OwnerName tells a stream's sectors from
  // the FAT's by value alone.
  kOwnerEntryBase = 16,
};

// Thrown by Fail and caught only in CfbRead; other exceptions, such as a failed allocation, pass
// out of CfbRead.
struct TDamage {
  TCfbError error;
};

class TCfbReader {
 public:
  explicit TCfbReader(std::span<const std::uint8_t> file) : file_(file) {}

  void Read(TCfbNode* root);

 private:
  [[noreturn]] void Fail(std::string message, std::uint64_t offset) const {
    throw TDamage{TCfbError{std::move(message), offset}};
  }

  void ReadHeader();
  void ReadFat();
  void ReadDirectory();
  void ReadMiniStream();
  void BuildTree(TCfbNode* root);

  std::string OwnerName(std::uint32_t owner) const;
  std::uint64_t SectorOffset(std::uint32_t s) const { return cfb::SectorOffset(s, sector_size_); }

  // The regular sectors (chained by the FAT) or the mini sectors (chained
  // by the mini FAT, inside the mini stream).
  struct TSpace {
    const char* chain;                                // "chain" or "mini chain"
    const char* unit;                                 // "sector" or "mini sector"
    const char* outside;                              // where a sector past the end would be
    const std::vector<std::uint32_t>* table;          // next sector of each sector
    const std::vector<std::uint32_t>* table_sectors;  // file sectors holding `table`
    std::vector<std::uint32_t>* owners;               // who holds each sector
    std::span<const std::uint8_t> bytes;              // the sectors' bytes
    std::uint64_t first_offset;                       // offset of sector 0 in `bytes`
    std::uint32_t sector_size;
  };
  // The header stands in for sector -1, so regular sector 0 starts at byte sector_size_; with
  // 512-byte sectors, sector 2 starts at 512 + 2 * 512 = 1536.
  TSpace Regular() {
    return {"chain",  "sector", "the file",   &fat_,       &fat_sectors_,
            &owners_, file_,    sector_size_, sector_size_};
  }
  // Valid only after ReadMiniStream: mini sectors are 64-byte slices of the copied mini stream
  // from its byte 0, so mini sector 3 covers bytes 192 to 255.
  TSpace Mini() {
    return {"mini chain",      "mini sector", "the mini stream", &minifat_,
            &minifat_sectors_, &mini_owners_, mini_stream_,      0,
            kMiniSectorSize};
  }

  // Follows the chain from `start` (named at file offset `origin`),
  // claiming every sector for `owner`; fails on a loop, a sector outside the
  // space or its table, or one that another chain holds.
  std::vector<std::uint32_t> FollowChain(const TSpace& space, std::uint32_t start,
                                         std::uint32_t owner, std::uint64_t origin);
  // Copies `size` bytes stored in `sectors`; fails when the chain is too
  // short (the size, recorded at `size_origin`, lies) or the bytes end first.
  std::vector<std::uint8_t> CopyChain(const TSpace& space,
                                      const std::vector<std::uint32_t>& sectors, std::uint64_t size,
                                      std::uint32_t owner, std::uint64_t size_origin) const;
  // Both, for `size` bytes; `origin` is where the start sector is named.
  std::vector<std::uint8_t> ReadChain(const TSpace& space, std::uint32_t start, std::uint64_t size,
                                      std::uint32_t owner, std::uint64_t origin,
                                      std::uint64_t size_origin) {
    return CopyChain(space, FollowChain(space, start, owner, origin), size, owner, size_origin);
  }
  std::vector<std::uint8_t> ReadStream(std::uint32_t entry);

  const std::uint8_t* Entry(std::uint32_t i) const { return directory_.data() + i * kEntrySize; }
  std::uint64_t EntryOffset(std::uint32_t i) const;
  std::u16string EntryName(std::uint32_t i) const;

  std::span<const std::uint8_t> file_;
  int major_version_ = 3;
  std::uint32_t sector_size_ = 512;
  std::uint32_t sector_count_ = 0;  // sectors that start inside the file
  std::uint32_t fat_sector_count_ = 0;
  std::uint32_t first_dir_sector_ = 0;
  std::uint32_t first_minifat_sector_ = 0;
  std::uint32_t minifat_sector_count_ = 0;
  std::uint32_t first_difat_sector_ = 0;
  std::uint32_t difat_sector_count_ = 0;

  std::vector<std::uint32_t> owners_;       // per sector of the file
  std::vector<std::uint32_t> fat_sectors_;  // FAT sector numbers, in order
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> dir_sectors_;
  std::vector<std::uint8_t> directory_;
  std::uint32_t entry_count_ = 0;
  std::vector<std::uint32_t> minifat_;
  std::vector<std::uint32_t> minifat_sectors_;
  std::vector<std::uint8_t> mini_stream_;
  std::vector<std::uint32_t> mini_owners_;  // per mini sector
};

// With 512-byte sectors each holds four entries, so entry 9 lies in dir_sectors_[2], 128 bytes in.
std::uint64_t TCfbReader::EntryOffset(std::uint32_t i) const {
  std::uint32_t per_sector = sector_size_ / kEntrySize;
  return SectorOffset(dir_sectors_[i / per_sector]) + kEntrySize * (i % per_sector);
}

// The stored length counts bytes including the terminating zero, so 10 gives four characters; an
// odd length or one outside 2 to 64 yields an empty name rather than a failure, and BuildTree
// checks the lengths of the entries it reaches.
std::u16string TCfbReader::EntryName(std::uint32_t i) const {
  const std::uint8_t* p = Entry(i);
  std::uint16_t length = Get16(p + kEntryNameLength);
  std::u16string name;
  if (length >= 2 && length <= 64 && length % 2 == 0) {
    for (std::size_t k = 0; k + 1 < length / 2u; ++k)
      name += static_cast<char16_t>(Get16(p + 2 * k));
  }
  return name;
}

// Fixed owners get a phrase; any other value is taken as a stream's owner and names its directory
// entry, which needs the directory already read.
std::string TCfbReader::OwnerName(std::uint32_t owner) const {
  switch (owner) {
    case kOwnerFat:
      return "the FAT";
    case kOwnerDifat:
      return "the DIFAT";
    case kOwnerDirectory:
      return "the directory";
    case kOwnerMiniFat:
      return "the mini FAT";
    case kOwnerMiniStream:
      return "the mini stream";
    default:
      break;
  }
  std::uint32_t entry = owner - kOwnerEntryBase;
  return "stream " + NameForMessage(EntryName(entry)) + " (entry " + std::to_string(entry) + ")";
}

void TCfbReader::ReadHeader() {
  if (file_.size() < kHeaderSize) Fail("file shorter than a compound-file header", 0);
  const std::uint8_t* h = file_.data();
  if (std::memcmp(h, kSignature, sizeof kSignature) != 0) Fail("no compound-file signature", 0);
  if (Get16(h + kHeaderByteOrder) != 0xFFFE) Fail("bad byte order mark", kHeaderByteOrder);
  major_version_ = Get16(h + kHeaderMajorVersion);
  if (major_version_ != 3 && major_version_ != 4) {
    Fail("unsupported major version " + std::to_string(major_version_), kHeaderMajorVersion);
  }
  std::uint16_t shift = Get16(h + kHeaderSectorShift);
  if (shift != (major_version_ == 3 ? 9 : 12)) {
    Fail("sector shift " + std::to_string(shift) + " does not fit version " +
             std::to_string(major_version_),
         kHeaderSectorShift);
  }
  if (Get16(h + kHeaderMiniSectorShift) != 6)
    Fail("mini sector shift is not 6", kHeaderMiniSectorShift);
  if (Get32(h + kHeaderMiniStreamCutoff) != kMiniStreamCutoff)
    Fail("mini-stream cutoff is not 4096", kHeaderMiniStreamCutoff);
  sector_size_ = 1u << shift;
  if (file_.size() < sector_size_) Fail("file shorter than its header sector", file_.size());
  // Sectors after the header sector, counting a partial last one: a file of 512 + 1000 bytes with
  // 512-byte sectors has two, the second cut short, which later steps check before reading it.
  std::uint64_t count = CeilDiv(file_.size() - sector_size_, sector_size_);
  // Capped so the count fits 32 bits and no number above kMaxRegSect can pass a `s <
  // sector_count_` test.
  sector_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxRegSect + 1ull));
  fat_sector_count_ = Get32(h + kHeaderFatSectors);
  first_dir_sector_ = Get32(h + kHeaderFirstDirSector);
  first_minifat_sector_ = Get32(h + kHeaderFirstMiniFatSector);
  minifat_sector_count_ = Get32(h + kHeaderMiniFatSectors);
  first_difat_sector_ = Get32(h + kHeaderFirstDifatSector);
  difat_sector_count_ = Get32(h + kHeaderDifatSectors);
  owners_.assign(sector_count_, kOwnerNone);
}

// The FAT's sector numbers come first from the header's 109 slots, then from the DIFAT chain; each
// is checked and claimed before its links are appended to fat_.
void TCfbReader::ReadFat() {
  const std::uint8_t* h = file_.data();
  if (fat_sector_count_ == 0) Fail("header counts no FAT sectors", kHeaderFatSectors);
  if (fat_sector_count_ > sector_count_) {
    Fail("header counts " + std::to_string(fat_sector_count_) + " FAT sectors in a file of " +
             std::to_string(sector_count_) + " sectors",
         kHeaderFatSectors);
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> listed;  // FAT sector, where it is named
  for (std::size_t i = 0; i < kHeaderDifatEntries && listed.size() < fat_sector_count_; ++i) {
    listed.emplace_back(Get32(h + kHeaderDifatOffset + 4 * i), kHeaderDifatOffset + 4 * i);
  }
  // The last four bytes of a DIFAT sector name the next one; 512-byte sectors list 127 FAT sectors
  // each, so 300 FAT sectors take 109 from the header, then 127 and 64 from two DIFAT sectors.
  const std::uint32_t per_difat = sector_size_ / 4 - 1;
  std::uint32_t difat = first_difat_sector_;
  std::uint64_t difat_origin = kHeaderFirstDifatSector;
  std::uint32_t difat_seen = 0;
  while (listed.size() < fat_sector_count_) {
    // End-of-chain and free marks are also at least sector_count_, so one test catches both a
    // chain ending too early and a sector outside the file.
    if (difat >= sector_count_) {
      Fail(difat == kEndOfChain || difat == kFreeSect
               ? "DIFAT ends after " + std::to_string(listed.size()) + " of " +
                     std::to_string(fat_sector_count_) + " FAT sectors"
               : "DIFAT sector " + std::to_string(difat) + " lies outside the file",
           difat_origin);
    }
    if (owners_[difat] != kOwnerNone)
      Fail("DIFAT loops at sector " + std::to_string(difat), difat_origin);
    owners_[difat] = kOwnerDifat;
    ++difat_seen;
    if (SectorOffset(difat) + sector_size_ > file_.size()) {
      Fail("DIFAT sector " + std::to_string(difat) + " is cut off by the end of the file",
           SectorOffset(difat));
    }
    const std::uint8_t* p = file_.data() + SectorOffset(difat);
    for (std::uint32_t i = 0; i < per_difat && listed.size() < fat_sector_count_; ++i) {
      listed.emplace_back(Get32(p + 4 * i), SectorOffset(difat) + 4 * i);
    }
    // Errors about the next link point at the slot that holds it.
    difat_origin = SectorOffset(difat) + 4 * per_difat;
    difat = Get32(p + 4 * per_difat);
  }
  // The count must match exactly, so a header naming DIFAT sectors that the FAT does not need also
  // fails.
  if (difat_seen != difat_sector_count_) {
    Fail("header counts " + std::to_string(difat_sector_count_) + " DIFAT sectors, the FAT needs " +
             std::to_string(difat_seen),
         kHeaderDifatSectors);
  }

  fat_.reserve(std::size_t{fat_sector_count_} * (sector_size_ / 4));
  // A sector listed twice, or also used for the DIFAT, is found through owners_.
  for (const auto& [s, origin] : listed) {
    if (s >= sector_count_) {
      Fail("FAT sector " + std::to_string(s) + " lies outside the file", origin);
    }
    if (owners_[s] != kOwnerNone) {
      Fail("FAT sector " + std::to_string(s) + " is also used by " + OwnerName(owners_[s]), origin);
    }
    if (SectorOffset(s) + sector_size_ > file_.size()) {
      Fail("FAT sector " + std::to_string(s) + " is cut off by the end of the file",
           SectorOffset(s));
    }
    owners_[s] = kOwnerFat;
    fat_sectors_.push_back(s);
    const std::uint8_t* p = file_.data() + SectorOffset(s);
    // Each FAT sector adds sector_size_ / 4 links, 128 for 512-byte sectors, and fat_[s] is the
    // sector after s.
    for (std::uint32_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(Get32(p + 4 * i));
  }
}

// The owner mark separates a loop (the sector is already this chain's) from a chain crossing into
// another one's sectors; the result is empty when start is end-of-chain.
std::vector<std::uint32_t> TCfbReader::FollowChain(const TSpace& space, std::uint32_t start,
                                                   std::uint32_t owner, std::uint64_t origin) {
  const std::vector<std::uint32_t>& table = *space.table;
  std::vector<std::uint32_t>& owners = *space.owners;
  // Messages are built only when something is wrong.
  auto chain = [&] { return std::string(space.chain) + " of " + OwnerName(owner); };
  auto at = [&](std::uint32_t s) {
    return std::string(" ") + space.unit + " " + std::to_string(s);
  };
  std::vector<std::uint32_t> sectors;
  for (std::uint32_t s = start; s != kEndOfChain; s = table[s]) {
    if (s > kMaxRegSect) {
      Fail(chain() + " reaches a " +
               (s == kFreeSect  ? "free"
                : s == kFatSect ? "FAT"
                : s == kDifSect ? "DIFAT"
                                : "reserved") +
               " mark",
           origin);
    }
    // The table may be longer or shorter than the space it describes, so both limits are checked.
    if (s >= owners.size()) {
      Fail(chain() + " points to" + at(s) + " outside " + space.outside, origin);
    }
    if (s >= table.size()) {
      Fail(chain() + " points to" + at(s) + " beyond its table", origin);
    }
    if (owners[s] == owner) Fail(chain() + " loops at" + at(s), origin);
    if (owners[s] != kOwnerNone) {
      Fail(chain() + " crosses " + OwnerName(owners[s]) + " at" + at(s), origin);
    }
    owners[s] = owner;
    sectors.push_back(s);
    const std::uint32_t per_sector = sector_size_ / 4;
    // The mini FAT is also stored in regular sectors, so both tables hold sector_size_ / 4 links
    // per sector; with 512-byte sectors the link of sector 130 is at byte 8 of the table's second
    // sector, and the next step's errors point there.
    origin = SectorOffset((*space.table_sectors)[s / per_sector]) + 4ull * (s % per_sector);
  }
  return sectors;
}

// The chain must cover the size: 1000 bytes in 512-byte sectors needs two, the second copied for
// 488 bytes, and sectors past the size are ignored.
std::vector<std::uint8_t> TCfbReader::CopyChain(const TSpace& space,
                                                const std::vector<std::uint32_t>& sectors,
                                                std::uint64_t size, std::uint32_t owner,
                                                std::uint64_t size_origin) const {
  if (CeilDiv(size, space.sector_size) > sectors.size()) {
    Fail(OwnerName(owner) + " claims " + std::to_string(size) + " bytes, its chain holds " +
             std::to_string(std::uint64_t{sectors.size()} * space.sector_size),
         size_origin);
  }
  // Filled sector by sector without zeroing it first: a stream may be most
  // of the file.
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint64_t done = 0;
  for (std::uint32_t s : sectors) {
    if (done == size) break;
    std::uint64_t n = std::min<std::uint64_t>(space.sector_size, size - done);
    std::uint64_t from = space.first_offset + std::uint64_t{s} * space.sector_size;
    // For regular sectors this catches a last sector cut short by the end of the file; for mini
    // sectors, one past the end of the mini stream. Mini sectors have no file offset of their own,
    // so their error points at the size field.
    if (from + n > space.bytes.size()) {
      Fail(OwnerName(owner) + " runs past the end of " + space.outside + " in " + space.unit + " " +
               std::to_string(s),
           space.first_offset ? from : size_origin);
    }
    const std::uint8_t* piece = space.bytes.data() + from;
    out.insert(out.end(), piece, piece + n);
    done += n;
  }
  return out;
}

void TCfbReader::ReadDirectory() {
  // The directory is claimed before the mini stream, mini FAT and streams, so a later chain
  // reaching its sectors is reported as crossing the directory.
  dir_sectors_ = FollowChain(Regular(), first_dir_sector_, kOwnerDirectory, kHeaderFirstDirSector);
  if (dir_sectors_.empty()) Fail("the directory is empty", kHeaderFirstDirSector);
  // The whole chain is copied, so entry_count_ is four per 512-byte sector or 32 per 4096-byte
  // sector, unused slots included.
  directory_ = CopyChain(Regular(), dir_sectors_, std::uint64_t{dir_sectors_.size()} * sector_size_,
                         kOwnerDirectory, kHeaderFirstDirSector);
  entry_count_ = static_cast<std::uint32_t>(directory_.size() / kEntrySize);
  if (Entry(0)[kEntryType] != kTypeRoot) {
    Fail("the first directory entry is not the root", EntryOffset(0));
  }
}

void TCfbReader::ReadMiniStream() {
  // The root entry's start and size locate the mini stream among the regular sectors.
  std::uint64_t root_size = Get64(Entry(0) + kEntrySizeField);
  // Version-3 files keep only the low 32 bits of a size.
  if (major_version_ == 3) root_size &= 0xFFFFFFFFu;
  if (root_size > 0) {
    mini_stream_ = ReadChain(Regular(), Get32(Entry(0) + kEntryStart), root_size, kOwnerMiniStream,
                             EntryOffset(0) + kEntryStart, EntryOffset(0) + kEntrySizeField);
  }
  // One owner slot per 64-byte mini sector: a 1000-byte mini stream has 16.
  mini_owners_.assign(CeilDiv(root_size, kMiniSectorSize), kOwnerNone);

  if (minifat_sector_count_ > sector_count_) {
    Fail("header counts more mini FAT sectors than the file holds", kHeaderMiniFatSectors);
  }
  // Some writers mark an absent mini FAT as free instead of end-of-chain.
  bool absent = first_minifat_sector_ == kEndOfChain || first_minifat_sector_ == kFreeSect;
  // The mini FAT is skipped only when the start is a mark and the count is zero; a chain longer
  // than the header's count is accepted.
  if (!absent || minifat_sector_count_ != 0) {
    minifat_sectors_ =
        FollowChain(Regular(), first_minifat_sector_, kOwnerMiniFat, kHeaderFirstMiniFatSector);
    if (minifat_sectors_.size() < minifat_sector_count_) {
      Fail("header counts " + std::to_string(minifat_sector_count_) +
               " mini FAT sectors, the chain holds " + std::to_string(minifat_sectors_.size()),
           kHeaderMiniFatSectors);
    }
    std::vector<std::uint8_t> bytes = CopyChain(
        Regular(), minifat_sectors_, std::uint64_t{minifat_sectors_.size()} * sector_size_,
        kOwnerMiniFat, kHeaderFirstMiniFatSector);
    // Like the FAT, sector_size_ / 4 links per sector, the whole chain included.
    minifat_.resize(bytes.size() / 4);
    for (std::size_t i = 0; i < minifat_.size(); ++i) minifat_[i] = Get32(bytes.data() + 4 * i);
  }
}

// Each stream's sectors are claimed for its own entry (entry plus kOwnerEntryBase), so two streams
// sharing a sector fail.
std::vector<std::uint8_t> TCfbReader::ReadStream(std::uint32_t entry) {
  const std::uint8_t* p = Entry(entry);
  std::uint64_t size = Get64(p + kEntrySizeField);
  if (major_version_ == 3) size &= 0xFFFFFFFFu;  // older writers leave the high half unset
  // An empty stream never looks at its start sector; a 4095-byte stream takes 64 mini sectors, a
  // 4096-byte one eight regular 512-byte sectors.
  if (size == 0) return {};
  // Below the cutoff a stream lives in the mini stream.
  return ReadChain(size < kMiniStreamCutoff ? Mini() : Regular(), Get32(p + kEntryStart), size,
                   kOwnerEntryBase + entry, EntryOffset(entry) + kEntryStart,
                   EntryOffset(entry) + kEntrySizeField);
}

// First finds each entry's storage by walking, for every storage, the sibling tree hung from its
// child link; then rejects duplicate names, reads the streams and moves nodes into their parents.
void TCfbReader::BuildTree(TCfbNode* root) {
  // Walk every storage's sibling tree with explicit stacks, so neither a
  // long sibling list nor a loop can exhaust the call stack.
  constexpr std::uint32_t kUnseen = 0xFFFFFFFF;
  std::vector<std::uint32_t> parent(entry_count_, kUnseen);
  std::vector<int> depth(entry_count_, 0);
  std::vector<std::uint32_t> storages{0};  // parents before their children
  // Marking the root seen makes any link back to entry 0 fail as a loop.
  parent[0] = 0;
  for (std::size_t at = 0; at < storages.size(); ++at) {
    std::uint32_t storage = storages[at];
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending{
        {Get32(Entry(storage) + kEntryChild), EntryOffset(storage) + kEntryChild}};
    while (!pending.empty()) {
      auto [e, origin] = pending.back();
      pending.pop_back();
      if (e == kNoStream) continue;
      if (e >= entry_count_) {
        Fail("directory entry " + std::to_string(e) + " is out of range (" +
                 std::to_string(entry_count_) + " entries)",
             origin);
      }
      // An entry reached a second time, from the same or another storage, fails here.
      if (parent[e] != kUnseen) {
        Fail("directory tree loops: entry " + std::to_string(e) + " is reached twice", origin);
      }
      const std::uint8_t* p = Entry(e);
      std::uint8_t type = p[kEntryType];
      if (type != kTypeStorage && type != kTypeStream) {
        Fail("directory entry " + std::to_string(e) + " has type " + std::to_string(type),
             EntryOffset(e) + kEntryType);
      }
      std::uint16_t name_length = Get16(p + kEntryNameLength);
      // At least 4 bytes: one character plus the terminating zero.
      if (name_length < 4 || name_length > 64 || name_length % 2 != 0) {
        Fail("directory entry " + std::to_string(e) + " has a bad name length " +
                 std::to_string(name_length),
             EntryOffset(e) + kEntryNameLength);
      }
      parent[e] = storage;
      // Root children are depth 1; depth kCfbMaxDepth + 1 fails.
      depth[e] = depth[storage] + 1;
      if (depth[e] > kCfbMaxDepth) {
        Fail("directory entry " + std::to_string(e) + " nests too deeply", EntryOffset(e));
      }
      // A storage is queued behind its parent, so the outer loop later walks its own children and
      // storages keeps parents before children.
      if (type == kTypeStorage) storages.push_back(e);
      pending.emplace_back(Get32(p + kEntryLeft), EntryOffset(e) + kEntryLeft);
      pending.emplace_back(Get32(p + kEntryRight), EntryOffset(e) + kEntryRight);
    }
  }

  // Nodes in entry order; each storage's children in entry order.
  std::vector<TCfbNode> nodes(entry_count_);
  std::vector<std::vector<std::uint32_t>> members(entry_count_);
  // Entries no storage reaches are left out and their stream data is never read; members lists
  // children in entry number order.
  for (std::uint32_t e = 1; e < entry_count_; ++e) {
    if (parent[e] == kUnseen) continue;
    members[parent[e]].push_back(e);
    nodes[e].name = EntryName(e);
    nodes[e].is_storage = Entry(e)[kEntryType] == kTypeStorage;
  }
  for (std::uint32_t storage : storages) {
    // A sorted copy brings names equal under CfbCompareNames next to each other, so "Data" beside
    // "DATA" fails, while members keeps entry order.
    std::vector<std::uint32_t> sorted = members[storage];
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CfbCompareNames(nodes[a].name, nodes[b].name) < 0;
    });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (CfbCompareNames(nodes[sorted[i - 1]].name, nodes[sorted[i]].name) == 0) {
        Fail("entries " + std::to_string(sorted[i - 1]) + " and " + std::to_string(sorted[i]) +
                 " share the name " + NameForMessage(nodes[sorted[i]].name),
             EntryOffset(sorted[i]));
      }
    }
  }
  // Streams are read only now, after the whole tree is checked.
  for (std::uint32_t e = 1; e < entry_count_; ++e) {
    if (parent[e] != kUnseen && !nodes[e].is_storage) nodes[e].data = ReadStream(e);
  }
  // Children were all filled before their storage is, so moving works
  // from the deepest storage up.
  for (std::size_t at = storages.size(); at-- > 1;) {
    std::uint32_t storage = storages[at];
    for (std::uint32_t e : members[storage]) nodes[storage].children.push_back(std::move(nodes[e]));
  }
  // The root's node is the caller's, so it is reset here instead of moved.
  root->name = EntryName(0);
  root->is_storage = true;
  root->data.clear();
  root->children.clear();
  for (std::uint32_t e : members[0]) root->children.push_back(std::move(nodes[e]));
}

// Each step depends on fields set by those before it.
void TCfbReader::Read(TCfbNode* root) {
  ReadHeader();
  ReadFat();
  ReadDirectory();
  ReadMiniStream();
  BuildTree(root);
}

}  // namespace

// The tree is built in a local node, so on failure root is reset to an empty node and only error
// carries the outcome; error is written only on failure.
bool CfbRead(std::span<const std::uint8_t> file, TCfbNode* root, TCfbError* error) {
  TCfbNode result;
  try {
    TCfbReader(file).Read(&result);
  } catch (TDamage& damage) {
    *root = TCfbNode{};
    *error = std::move(damage.error);
    return false;
  }
  *root = std::move(result);
  return true;
}

}  // namespace velmora
