#pragma once
// The rule that finds an uploaded file's bytes in a multipart body (see
// ExtractUploadedFile in requests/UploadedFile.h), over a body held whole
// and over one given block by block. Nothing here knows of requests, so the
// HTTP layer can run the rule while a body arrives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/TxSearch.h"

namespace velmora {

// The 28-byte marker that ends the file part's header.
inline constexpr std::string_view kUploadedFileMarker = "application/octet-stream\r\n\r\n";

// Where the uploaded file's bytes lie in a body: `offset` bytes from its
// start, `length` bytes long.
struct TUploadedFileRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const TUploadedFileRange&) const = default;
};

// The rule over a body held whole. nullopt: "Stream read error". `search`
// is the caller's engine (it is left holding the boundary).
std::optional<TUploadedFileRange> FindUploadedFile(std::string_view body, std::string_view boundary,
                                                   txSearch& search);

// The same rule over a body given in consecutive blocks of any size. Copies
// at most a pattern's length of each block; the blocks need not outlive
// Feed.
class TUploadedFileScanner {
 public:
  explicit TUploadedFileScanner(std::string boundary);

  // The next block of the body.
  void Feed(std::string_view block);
  // True once the range is settled: more of the body changes nothing.
  bool Done() const { return boundary_at_.has_value() || boundary_.empty(); }
  // The range, after the whole body (or enough of it, see Done) was fed;
  // nullopt: "Stream read error".
  std::optional<TUploadedFileRange> Result() const;

 private:
  // Searches `block`, which starts at body offset `start`, for the pattern
  // of the current step.
  void Scan(std::string_view block, std::uint64_t start);
  const std::string& Pattern() const;

  const std::string boundary_;
  txSearch search_;
  std::uint64_t fed_ = 0;  // bytes of the body seen so far
  // The last bytes seen (fewer than the current pattern's length), which a
  // match may begin in; they start at body offset tail_start_.
  std::string tail_;
  std::uint64_t tail_start_ = 0;
  std::optional<std::uint64_t> marker_at_;
  std::optional<std::uint64_t> boundary_at_;
};
// The "boundary" attribute of a Content-Type value whose attributes are
// separated by "; " (GetHeaderParam's reading): the value after the first
// "=" of the first part named boundary, letter case ignored; "" when none.
std::string BoundaryOf(std::string_view content_type);

}  // namespace velmora
