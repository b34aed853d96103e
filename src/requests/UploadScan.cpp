#include "requests/UploadScan.h"

#include "text/CodePage.h"

namespace velmora {

namespace {

// The marker and the 4 bytes before the boundary.
constexpr std::uint64_t kDropped = kUploadedFileMarker.size() + 4;

std::optional<TUploadedFileRange> RangeBetween(std::optional<std::uint64_t> marker,
                                               std::optional<std::uint64_t> boundary) {
  if (!marker || !boundary || *boundary < *marker + kDropped) return std::nullopt;
  return TUploadedFileRange{*marker + kUploadedFileMarker.size(), *boundary - *marker - kDropped};
}

}  // namespace

std::optional<TUploadedFileRange> FindUploadedFile(std::string_view body, std::string_view boundary,
                                                   txSearch& search) {
  std::optional<std::uint64_t> marker, found;
  search.Prepare(kUploadedFileMarker, /*case_insensitive=*/false);
  const std::size_t m = search.Locate(body, 0);
  if (m == std::string_view::npos) return std::nullopt;
  marker = m;
  if (!search.Prepare(boundary, /*case_insensitive=*/false)) return std::nullopt;
  const std::size_t b = search.Locate(body, m);
  if (b != std::string_view::npos) found = b;
  return RangeBetween(marker, found);
}

TUploadedFileScanner::TUploadedFileScanner(std::string boundary) : boundary_(std::move(boundary)) {
  search_.Prepare(kUploadedFileMarker, /*case_insensitive=*/false);
}

const std::string& TUploadedFileScanner::Pattern() const {
  static const std::string marker(kUploadedFileMarker);
  return marker_at_ ? boundary_ : marker;
}

void TUploadedFileScanner::Feed(std::string_view block) {
  const std::uint64_t start = fed_;
  fed_ += block.size();
  if (Done() || block.empty()) return;
  Scan(block, start);
}

void TUploadedFileScanner::Scan(std::string_view block, std::uint64_t start) {
  const std::size_t n = Pattern().size();
  // A match that begins in the tail and ends in this block: search the tail
  // joined with the block's first n - 1 bytes.
  if (!tail_.empty()) {
    std::string joined = tail_;
    joined.append(block.substr(0, n - 1));
    const std::size_t at = search_.Locate(joined, 0);
    if (at != std::string::npos) {
      const std::uint64_t match = tail_start_ + at;
      if (marker_at_) {
        boundary_at_ = match;
        return;
      }
      // The marker: the boundary is searched from the marker's first byte,
      // so what follows it in the tail is searched once more.
      marker_at_ = match;
      std::string rest = tail_.substr(at);
      const std::uint64_t rest_start = match;
      tail_.clear();
      if (!search_.Prepare(boundary_, /*case_insensitive=*/false)) return;
      Scan(rest, rest_start);
      if (!Done()) Scan(block, start);
      return;
    }
  }
  const std::size_t at = search_.Locate(block, 0);
  if (at != std::string::npos) {
    const std::uint64_t match = start + at;
    tail_.clear();
    if (marker_at_) {
      boundary_at_ = match;
      return;
    }
    marker_at_ = match;
    if (!search_.Prepare(boundary_, /*case_insensitive=*/false)) return;
    Scan(block.substr(at), match);
    return;
  }
  // No match begins before the block's last n - 1 bytes: keep those (with
  // what the tail still holds when the block is shorter).
  const std::size_t keep = n - 1;
  if (block.size() >= keep) {
    tail_.assign(block.substr(block.size() - keep));
    tail_start_ = start + block.size() - keep;
  } else {
    if (tail_.empty()) tail_start_ = start;
    tail_.append(block);
    if (tail_.size() > keep) {
      tail_start_ += tail_.size() - keep;
      tail_.erase(0, tail_.size() - keep);
    }
  }
}

std::optional<TUploadedFileRange> TUploadedFileScanner::Result() const {
  return RangeBetween(marker_at_, boundary_at_);
}

std::string BoundaryOf(std::string_view content_type) {
  constexpr std::string_view kName = "boundary";
  std::size_t at = 0;
  while (at <= content_type.size()) {
    std::size_t end = content_type.find("; ", at);
    if (end == std::string_view::npos) end = content_type.size();
    const std::string_view part = content_type.substr(at, end - at);
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos && SameTextIgnoringCase(part.substr(0, equals), kName)) {
      return std::string(part.substr(equals + 1));
    }
    at = end + 2;
  }
  return std::string();
}

}  // namespace velmora
