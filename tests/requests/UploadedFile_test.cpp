/*
 * Tests how the uploaded file is located in a multipart body: it starts after the first
 * application/octet-stream header line and its blank line, and it ends before the four bytes that
 * precede the next boundary. Reference states that rule over a whole body. FindUploadedFile, on a
 * body in memory, and TUploadedFileScanner, fed in blocks, must agree with Reference on hand-made
 * and generated bodies at every split. Other tests compare BoundaryOf with GetHeaderParam and run
 * ExtractUploadedFile and ExtractUploadedFileOrLink on bodies held in memory or spooled as a
 * memory head plus an unnamed file.
 */
#include "requests/UploadedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "requests/Params.h"

namespace velmora {
namespace {

// The rule as written for a body held whole, with std::string::find: the
// reference both extractors are compared with.
std::optional<TUploadedFileRange> Reference(const std::string& body, const std::string& boundary) {
  // The marker is 28 bytes long, so content starts at m + 28; the length also subtracts the CRLF
  // and two dashes before the boundary, hence 32 in all.
  const std::string marker = "application/octet-stream\r\n\r\n";
  const std::size_t m = body.find(marker);
  if (m == std::string::npos || boundary.empty()) return std::nullopt;
  // The boundary is sought from the marker's start, not its end, so a boundary that occurs inside
  // the marker is found there and gives a negative length.
  const std::size_t b = body.find(boundary, m);
  if (b == std::string::npos) return std::nullopt;
  // Worked example: in --B CRLF marker abcdB the marker is at 5 and B at 37, giving length 37 - 5
  // - 32 = 0 at offset 33; with abcB, B is at 36 and the length -1 is rejected.
  const long long length = static_cast<long long>(b) - static_cast<long long>(m) - 32;
  if (length < 0) return std::nullopt;
  return TUploadedFileRange{m + 28, static_cast<std::uint64_t>(length)};
}

// cuts must be ascending and within the body. Each block runs from the previous cut to the next,
// and everything after the last cut is fed last, so a cut at 0 or two equal cuts feed empty
// blocks.
std::optional<TUploadedFileRange> Scan(const std::string& body, const std::string& boundary,
                                       const std::vector<std::size_t>& cuts) {
  TUploadedFileScanner scanner(boundary);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    scanner.Feed(std::string_view(body).substr(at, cut - at));
    at = cut;
  }
  scanner.Feed(std::string_view(body).substr(at));
  return scanner.Result();
}

std::string Describe(const std::optional<TUploadedFileRange>& range) {
  // Ranges print as offset+length and failures as error, so results compare and report as text.
  return range ? std::to_string(range->offset) + "+" + std::to_string(range->length) : "error";
}

std::string Part(const std::string& boundary, const std::string& content,
                 const std::string& type = "application/octet-stream") {
  // One part plus the closing delimiter; the content is followed by CRLF and two dashes before the
  // boundary, which is what the 32 in Reference accounts for.
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
         "Content-Type: " +
         type + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

struct TBodyCase {
  const char* what;
  std::string body;
  std::string boundary;
};

// The cases probe the rule's edges. They include no marker and an empty or quoted boundary (taken
// literally), and a boundary inside the marker. Others put a boundary -1, 0 or 1 bytes past the
// content start, repeat a marker or part, or feed partial matches of a self-overlapping boundary.
// The rest are a boundary longer than the body, a truncated marker, and a marker in another case,
// which does not match.
std::vector<TBodyCase> BodyCases() {
  const std::string marker = "application/octet-stream\r\n\r\n";
  return {
      {"well formed", Part("XyZ", "hello"), "XyZ"},
      {"empty content", Part("XyZ", ""), "XyZ"},
      {"content of one byte", Part("XyZ", "!"), "XyZ"},
      {"image/png part", Part("XyZ", "png", "image/png"), "XyZ"},
      {"no marker at all", "--XyZ\r\n\r\nbytes\r\n--XyZ--", "XyZ"},
      {"boundary in quotes", Part("XyZ", "q"), "\"XyZ\""},
      {"empty boundary", Part("XyZ", "e"), ""},
      {"no boundary after the marker", "--XyZ\r\n" + marker + "tail without end", "XyZ"},
      {"boundary inside the marker", Part("XyZ", "x"), "octet"},
      {"boundary at the marker's start", Part("XyZ", "x"), "application"},
      {"boundary right after the marker", "--B\r\n" + marker + "B rest", "B"},
      {"boundary 31 bytes on", "--B\r\n" + marker + "abcB", "B"},
      {"boundary 32 bytes on", "--B\r\n" + marker + "abcdB", "B"},
      {"boundary 33 bytes on", "--B\r\n" + marker + "abcdeB", "B"},
      {"two file parts", Part("XyZ", "first") + Part("XyZ", "second"), "XyZ"},
      {"marker twice in a row", marker + marker + "xx\r\n--Q", "Q"},
      {"content holding a marker", Part("QQ", marker + marker), "QQ"},
      {"boundary-like bytes in the content", Part("abab", "ababa aba\r\n--aba"), "abab"},
      {"repeating boundary bytes", Part("aaaa", "aaa-aaa"), "aaaa"},
      {"one-byte boundary", Part("Z", "yyy"), "Z"},
      {"boundary longer than the body", Part("B", "x"), std::string(500, 'B')},
      {"marker cut off at the end", "--B\r\napplication/octet-stream\r\n\r", "B"},
      {"empty body", "", "B"},
      {"marker letters in other case", "--B\r\nAPPLICATION/octet-stream\r\n\r\nx\r\n--B", "B"},
  };
}

TEST(UploadedFileTest, InMemoryRuleMatchesTheReference) {
  // One search object is reused for every case, so a result must not depend on earlier calls.
  txSearch search;
  for (const TBodyCase& c : BodyCases()) {
    EXPECT_EQ(Describe(FindUploadedFile(c.body, c.boundary, search)),
              Describe(Reference(c.body, c.boundary)))
        << c.what;
  }
}

// The streaming scanner gives the same range as the rule over the whole
// body, whatever the blocks: split at every point, at every pair of points,
// and byte by byte.
TEST(UploadedFileTest, ScannerMatchesTheRuleAtEverySplit) {
  for (const TBodyCase& c : BodyCases()) {
    SCOPED_TRACE(c.what);
    const std::string expected = Describe(Reference(c.body, c.boundary));
    // A single cut at each position from 0 to the body's size, so the marker or boundary is split
    // at every byte.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      ASSERT_EQ(Describe(Scan(c.body, c.boundary, {cut})), expected) << "cut at " << cut;
    }
    // Pairs of cuts: the first at every third position to limit the count, the second at every
    // later position, which can leave an empty block or one shorter than the marker.
    for (std::size_t first = 0; first <= c.body.size(); first += 3) {
      for (std::size_t second = first; second <= c.body.size(); ++second) {
        ASSERT_EQ(Describe(Scan(c.body, c.boundary, {first, second})), expected)
            << "cuts at " << first << " and " << second;
      }
    }
    std::vector<std::size_t> every;
    // Cuts at every inner position feed one byte per call.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) every.push_back(cut);
    ASSERT_EQ(Describe(Scan(c.body, c.boundary, every)), expected) << "byte by byte";
  }
}

// Generated bodies over a small alphabet, so that partial markers and
// boundaries, overlaps and repeats come up often; random blocks.
TEST(UploadedFileTest, ScannerMatchesTheRuleOnGeneratedBodies) {
  // A fixed seed makes the 4000 rounds the same on every run, so a failure can be replayed.
  std::mt19937 random(20261217);
  const std::string marker = "application/octet-stream\r\n\r\n";
  // Whole and partial markers, bits of CRLF and dashes, and the letters a and b make bodies full
  // of near-misses of both marker and boundaries.
  const std::vector<std::string> pieces = {
      marker, marker.substr(0, 20), marker.substr(9), "\r\n--", "ab", "a", "b", "-",
      "\r\n", "stream\r\n\r\n"};
  const std::vector<std::string> boundaries = {"ab", "aba", "a", "-ab", "\r\n--ab", "stream", "bb"};
  txSearch search;
  for (int round = 0; round < 4000; ++round) {
    std::string body;
    // Zero to thirteen pieces, so empty bodies occur too.
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) body += pieces[random() % pieces.size()];
    const std::string& boundary = boundaries[random() % boundaries.size()];
    const std::string expected = Describe(Reference(body, boundary));
    ASSERT_EQ(Describe(FindUploadedFile(body, boundary, search)), expected) << body;
    std::vector<std::size_t> cuts;
    // Cuts start at 0 and are 1 to 7 bytes apart.
    for (std::size_t at = 0; at < body.size(); at += 1 + random() % 7) cuts.push_back(at);
    ASSERT_EQ(Describe(Scan(body, boundary, cuts)), expected) << body;
  }
}

// The HTTP layer's reading of the boundary agrees with GetHeaderParam's.
TEST(UploadedFileTest, BoundaryOfReadsAsGetHeaderParam) {
  // The texts cover quotes, case, an equals sign inside the value, no blank after the semicolon, a
  // repeated parameter, no parameter, a parameter in first place, and an empty or valueless
  // boundary; whatever GetHeaderParam returns, BoundaryOf must return too.
  for (const std::string content_type :
       {"multipart/form-data; boundary=XyZ", "multipart/form-data; boundary=\"XyZ\"",
        "multipart/form-data; BOUNDARY=a=b", "multipart/form-data;boundary=XyZ",
        "multipart/form-data; charset=x; boundary=1; boundary=2", "multipart/form-data",
        "boundary=first; x=y", "multipart/form-data; boundary=", "multipart/form-data; boundary"}) {
    EXPECT_EQ(BoundaryOf(content_type), GetHeaderParam(content_type, "boundary")) << content_type;
  }
}

// A spooled body: `body` split into a head kept in memory and the rest in an
// unnamed file in `folder`.
std::shared_ptr<TSpooledBody> Spool(const std::string& body, std::size_t head,
                                    const char* folder = "/tmp") {
  // head stays in memory and the remainder goes into an O_TMPFILE file, which has no name and goes
  // away when closed; size counts the whole body, head included.
  auto spool = std::make_shared<TSpooledBody>();
  spool->head = body.substr(0, head);
  spool->file = TFileHandle(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  EXPECT_TRUE(spool->file.IsOpen());
  const std::string rest = body.substr(head);
  EXPECT_EQ(::write(spool->file.Get(), rest.data(), rest.size()),
            static_cast<ssize_t>(rest.size()));
  spool->size = body.size();
  return spool;
}

std::string Contents(int fd) {
  // Seeking to the end gives the size; pread then reads from offset 0 whatever the file position,
  // which is left at the end.
  std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// ExtractUploadedFile copies the same bytes from a body in memory and from
// the same body spooled, wherever its head ends; no file part is "Stream
// read error" and writes nothing.
TEST(UploadedFileTest, ExtractsFromMemoryAndFromASpooledBody) {
  std::string content;
  // 3 MiB of bytes that vary with their position, so any shift or gap in the copy changes the
  // result.
  for (std::uint32_t i = 0; i < 3 * 1024 * 1024; ++i)
    content += static_cast<char>((i * 7919u) >> 3);
  const std::string part = Part("XyZ", content);
  const std::size_t content_start = part.find(content);
  // The second body's only part is image/png, so it has no octet-stream marker; the size check
  // marks only the first body as holding the part.
  for (const std::string& body : {part, Part("XyZ", "x", "image/png")}) {
    const bool has_part = body.size() > content.size();
    // -1: in memory; else the head's length.
    for (const long head :
         {-1L, 0L, 5L, static_cast<long>(content_start) - 1, static_cast<long>(content_start),
          static_cast<long>(content_start) + 7}) {
      SCOPED_TRACE(head);
      THttpRequest request;
      request.content_type = "multipart/form-data; boundary=XyZ";
      if (head < 0) {
        request.body = body;
      } else {
        request.spooled_body = Spool(body, std::min<std::size_t>(head, body.size()));
      }
      FILE* target = std::tmpfile();
      ASSERT_NE(target, nullptr);
      txSearch search;
      std::string error;
      try {
        ExtractUploadedFile(request, search, fileno(target));
      } catch (const std::exception& e) {
        error = e.what();
      }
      const std::string written = Contents(fileno(target));
      std::fclose(target);
      // Without a file part the call throws Stream read error and the target stays empty; with one
      // there is no error and the target holds exactly the content.
      EXPECT_EQ(error, has_part ? "" : "Stream read error");
      EXPECT_TRUE(written == (has_part ? content : "")) << written.size();
    }
  }
}

// When the part starts the spool file, the spool file becomes the uploaded
// file under the name given; otherwise the part is copied.
TEST(UploadedFileTest, SpoolFileStartingWithThePartIsLinked) {
  char folder[] = "/tmp/velmora_link_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string content(2 * 1024 * 1024 + 3, 'c');
  const std::string body = Part("XyZ", content);
  const std::size_t content_start = body.find(content);
  const struct {
    std::size_t head;
    bool linked;
  } cases[] = {{content_start, true}, {content_start - 1, false}, {0, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    THttpRequest request;
    request.content_type = "multipart/form-data; boundary=XyZ";
    request.spooled_body = Spool(body, c.head, folder);
    // Each case gets its own link name, so a link left by an earlier case cannot satisfy a later
    // check.
    const std::string link = std::string(folder) + "/linked" + std::to_string(++n);
    FILE* target = std::tmpfile();
    ASSERT_NE(target, nullptr);
    txSearch search;
    EXPECT_EQ(ExtractUploadedFileOrLink(request, search, fileno(target), link), c.linked);
    // When linked, the link holds the content and the target gets nothing; otherwise no file
    // exists under the name and the target holds the copy.
    if (c.linked) {
      const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(Contents(fd) == content);
      ::close(fd);
      EXPECT_EQ(Contents(fileno(target)), "");
    } else {
      EXPECT_NE(::access(link.c_str(), F_OK), 0);
      EXPECT_TRUE(Contents(fileno(target)) == content);
    }
    std::fclose(target);
    ::unlink(link.c_str());
  }
  ::rmdir(folder);
}

}  // namespace
}  // namespace velmora
