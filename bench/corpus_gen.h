#pragma once
// Deterministic test text for the benchmarks: host text (Windows-1252) made
// of words, numbers, punctuation, CR LF line ends and some bytes above 127,
// the same on every machine and every run.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::bench {

// `size` bytes of mixed text. It never holds the letter q or Q: searches for
// words with a q scan it whole, up to what PlantNeedle puts there.
std::string MakeTextCorpus(std::size_t size = std::size_t{1} << 20,
                           std::uint64_t seed = 0x5EED'7E47);

// Writes `needle` over `corpus` ending `from_end` bytes before its end.
void PlantNeedle(std::string& corpus, const std::string& needle, std::size_t from_end);

}  // namespace velmora::bench
