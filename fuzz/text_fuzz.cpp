// Differential fuzzing of the text engine: txSearch (both case modes, any
// start) and Replace against a byte-by-byte search, plus the code-page round
// trips. Input: flags byte, pattern length byte, start byte, pattern, text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/CodePage.h"
#include "text/Tools.h"
#include "text/TxSearch.h"

namespace {

// Returns the 0-based index of the first match starting at or after from, or npos if there is
// none. With fold, both bytes go through LowerCaseTable before they are compared. The loop bound
// keeps s + i inside text.
std::size_t NaiveLocate(std::string_view text, std::string_view pattern, bool fold,
                        std::size_t from) {
  for (std::size_t s = from; s + pattern.size() <= text.size(); ++s) {
    std::size_t i = 0;
    while (i < pattern.size() &&
           (fold ? velmora::LowerCaseTable[static_cast<std::uint8_t>(text[s + i])] ==
                       velmora::LowerCaseTable[static_cast<std::uint8_t>(pattern[i])]
                 : text[s + i] == pattern[i])) {
      ++i;
    }
    if (i == pattern.size()) return s;
  }
  return std::string::npos;
}

// Leaves the text before from untouched and replaces non-overlapping matches after it, resuming
// past each match.
std::string NaiveReplace(std::string_view text, std::string_view pattern, bool fold,
                         std::string_view replacement, std::size_t from) {
  std::string result(text.substr(0, from));
  std::size_t done = from;
  for (std::size_t at; (at = NaiveLocate(text, pattern, fold, done)) != std::string::npos;
       done = at + pattern.size()) {
    result.append(text.substr(done, at - done));
    result.append(replacement);
  }
  result.append(text.substr(done));
  return result;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool fold = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  // The length byte is clipped to what the input holds, so a short input gives a short pattern and
  // an empty text.
  const std::size_t pattern_length = std::min<std::size_t>(data[1], input.size());
  const std::string_view pattern = input.substr(0, pattern_length);
  const std::string_view text = input.substr(pattern_length);
  // The start byte 0..255 becomes -1..254, so both starts below 1 and starts past the text's end
  // are exercised.
  const std::int64_t start = static_cast<std::int64_t>(data[2]) - 1;

  velmora::txSearch engine;
  const std::int32_t found = engine.Find(pattern, text, fold, start);
  std::size_t expected = std::string::npos;
  // Find takes a 1-based start and returns a 1-based position, or 0 for no match. Example: text
  // "abcab", pattern "ab" and start 2 scan from index 1; NaiveLocate gives 3, so Find must return
  // 4. An empty pattern or an out-of-range start must give 0.
  if (!pattern.empty() && start >= 1 && static_cast<std::size_t>(start) <= text.size()) {
    expected = NaiveLocate(text, pattern, fold, static_cast<std::size_t>(start - 1));
  }
  Check(found == (expected == std::string::npos ? 0 : static_cast<std::int32_t>(expected + 1)));

  if (!pattern.empty()) {
    // Uses the second half of the pattern, so "abcd" gives "cd"; a one-byte pattern is its own
    // replacement.
    const std::string_view replacement = pattern.substr(pattern.size() / 2);
    // Replace gets no pattern. The checks expect it to use the pattern and case mode set by the
    // Find call above.
    const std::string replaced = engine.Replace(text, replacement, start);
    if (start >= 1 && static_cast<std::size_t>(start) <= text.size()) {
      Check(replaced ==
            NaiveReplace(text, pattern, fold, replacement, static_cast<std::size_t>(start - 1)));
    } else {
      Check(replaced == text);
    }
  }

  // Host text must survive both round trips byte for byte. The UTF-8 trip through UTF-16 need only
  // yield valid UTF-8, since the input need not be valid UTF-8.
  Check(velmora::Utf8ToHost(velmora::HostToUtf8(input)) == input);
  Check(velmora::Utf16ToHost(velmora::HostToUtf16(input)) == input);
  Check(velmora::IsValidUtf8(velmora::Utf16ToUtf8(velmora::Utf8ToUtf16(input))));
  // The results are discarded; these calls only need to finish without crashing.
  velmora::DecodeTextToHost(input, fold);
  velmora::XmlEscape(input);
  return 0;
}
