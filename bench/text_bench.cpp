// Throughput of the text engine against references measured in the same run:
// txSearch against glibc memmem and std::boyer_moore_horspool_searcher,
// ReplaceAll against a std::string::find loop, and the one-pass XmlEscape
// against the same escaping done as fourteen ReplaceAll passes. After the
// Google Benchmark table, a summary prints the ratios.

#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corpus_gen.h"
#include "text/CodePage.h"
#include "text/Tools.h"
#include "text/TxSearch.h"

namespace {

using velmora::txSearch;

// Patterns of 1, 2, 8 and 28 bytes; the corpus holds no q, so each first
// occurs only where it is planted near the end and every search scans
// (nearly) the whole MiB.
const std::array<std::string, 4> kPatterns = {"q", "qu", "quixotic",
                                              "quarterly totals, 2025 final"};

// Maps each byte through UpperCaseTable. The case-insensitive benchmark and ResultsAgree build
// their engine from this upper-cased pattern, while the references search for the original
// pattern, so the folded engine must still report the same position.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(velmora::UpperCaseTable[static_cast<std::uint8_t>(c)]);
  return text;
}

// Built once, on the first call. main calls ResultsAgree before any benchmark runs, so generating
// the text and planting the needles is never timed. The two short patterns are prefixes of both
// planted needles, so every pattern has the match that ResultsAgree requires.
const std::string& Corpus() {
  static const std::string corpus = [] {
    std::string text = velmora::bench::MakeTextCorpus();
    velmora::bench::PlantNeedle(text, kPatterns[2], 512);
    velmora::bench::PlantNeedle(text, kPatterns[3], 256);
    return text;
  }();
  return corpus;
}

// The result is the engine's position searching from start 1. The two references below convert
// their results to the same form, 1-based with 0 for no match, so ResultsAgree can compare them
// directly.
std::size_t SearchEngine(const txSearch& engine) {
  return static_cast<std::size_t>(engine.Search(Corpus(), 1));
}

// memmem gives a pointer. Subtracting the text's start and adding 1 turns a match at offset 0 into
// 1, which leaves 0 free to mean no match.
std::size_t SearchMemmem(const std::string& pattern) {
  const std::string& text = Corpus();
  const void* hit = memmem(text.data(), text.size(), pattern.data(), pattern.size());
  return hit == nullptr ? 0 : static_cast<const char*>(hit) - text.data() + 1;
}

// std::search with a searcher returns the end iterator when nothing matches; that is mapped to 0,
// like memmem's null.
std::size_t SearchHorspool(
    const std::boyer_moore_horspool_searcher<std::string::const_iterator>& searcher) {
  const std::string& text = Corpus();
  const auto hit = std::search(text.begin(), text.end(), searcher);
  return hit == text.end() ? 0 : static_cast<std::size_t>(hit - text.begin()) + 1;
}

// Google Benchmark divides these bytes by the measured time to print the bytes-per-second column.
// Each iteration counts as one pass over the whole corpus.
void SetThroughput(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The engine is built outside the loop, so only the search is timed, just as the searcher is
// prepared once in BM_Horspool. memmem takes the pattern on every call, so whatever preparation it
// does is timed. DoNotOptimize keeps the unused result from being optimised away.
void BM_EngineCaseSensitive(benchmark::State& state, std::size_t index) {
  const txSearch engine(kPatterns[index], false);
  for (auto _ : state) benchmark::DoNotOptimize(SearchEngine(engine));
  SetThroughput(state, Corpus().size());
}

void BM_EngineCaseInsensitive(benchmark::State& state, std::size_t index) {
  const txSearch engine(Upper(kPatterns[index]), true);
  for (auto _ : state) benchmark::DoNotOptimize(SearchEngine(engine));
  SetThroughput(state, Corpus().size());
}

void BM_Memmem(benchmark::State& state, std::size_t index) {
  for (auto _ : state) benchmark::DoNotOptimize(SearchMemmem(kPatterns[index]));
  SetThroughput(state, Corpus().size());
}

void BM_Horspool(benchmark::State& state, std::size_t index) {
  const std::boyer_moore_horspool_searcher searcher(kPatterns[index].cbegin(),
                                                    kPatterns[index].cend());
  for (auto _ : state) benchmark::DoNotOptimize(SearchHorspool(searcher));
  SetThroughput(state, Corpus().size());
}

// ReplaceAll cases: a longer, an equal and a shorter replacement.
struct TReplaceCase {
  // Used in error messages and in the benchmark names that PrintSummary rebuilds.
  const char* name;
  std::string pattern, replacement;
};
const std::array<TReplaceCase, 3> kReplaceCases = {{
    {"crlf_to_br", "\r\n", "<br/>\r\n"},
    {"the_to_THE", "the", "THE"},
    {"comma_space_to_comma", ", ", ","},
}};

// Reference replacement: it copies the gap before each match, then the replacement, and resumes
// after the match, so matches never overlap. For "a, b, c" with ", " replaced by ",": the matches
// at 1 and 4 give "a,", then "b,", then the tail "c", so the result is "a,b,c".
std::string FindLoopReplace(const std::string& text, const std::string& pattern,
                            const std::string& replacement) {
  std::string result;
  // Reserving the input size fits the equal and shorter cases in one allocation; the longer
  // crlf_to_br case may still grow.
  result.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at; (at = text.find(pattern, done)) != std::string::npos;
       done = at + pattern.size()) {
    result.append(text, done, at - done);
    result += replacement;
  }
  result.append(text, done);
  return result;
}

void BM_ReplaceAll(benchmark::State& state, std::size_t index) {
  const TReplaceCase& c = kReplaceCases[index];
  for (auto _ : state)
    benchmark::DoNotOptimize(velmora::ReplaceAll(Corpus(), c.pattern, c.replacement));
  SetThroughput(state, Corpus().size());
}

void BM_FindLoopReplace(benchmark::State& state, std::size_t index) {
  const TReplaceCase& c = kReplaceCases[index];
  for (auto _ : state)
    benchmark::DoNotOptimize(FindLoopReplace(Corpus(), c.pattern, c.replacement));
  SetThroughput(state, Corpus().size());
}

// The escaping as fourteen whole-text ReplaceAll passes and a final pass for
// the bytes above 127.
std::string ChainedXmlEscape(std::string_view text) {
  // Order matters here. The & step comes before every step whose replacement contains &, otherwise
  // the ampersands those steps add would be escaped a second time.
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kSteps = {{
      {"\xA0", " "},
      {"&", "&amp;"},
      {"\xA9", "&#169;"},
      {"\xAE", "&#174;"},
      {"\xB0", "&#176;"},
      {"\xAB", "&#171;"},
      {"\xBB", "&#187;"},
      {"\"", "&quot;"},
      {"<", "&#60;"},
      {">", "&#62;"},
      {"'", "&#39;"},
      {"/", "&#47;"},
      {"\\", "&#92;"},
      {"|", "&#124;"},
  }};
  std::string result(text);
  for (const auto& [pattern, replacement] : kSteps)
    result = velmora::ReplaceAll(result, pattern, replacement);
  std::string escaped;
  // Leaves room for an eighth more than the input. Each byte above 127 left after the table grows
  // to several characters, so long runs of them can still cause a reallocation.
  escaped.reserve(result.size() + result.size() / 8);
  for (const char c : result) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte > 127) {
      // Each remaining byte above 127 becomes a numeric reference to the code point that
      // HostCharToUnicode maps it to. ResultsAgree requires the whole result to equal XmlEscape on
      // the corpus.
      escaped += "&#" + std::to_string(velmora::HostCharToUnicode(byte)) + ";";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void BM_XmlEscape(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmora::XmlEscape(Corpus()));
  SetThroughput(state, Corpus().size());
}

void BM_XmlEscapeChained(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ChainedXmlEscape(Corpus()));
  SetThroughput(state, Corpus().size());
}

// Keeps each benchmark's CPU times per iteration for the summary (CPU time, so
// that other processes on a busy machine weigh less on the ratios); the
// summary uses the median of the repetitions.
class TRecordingReporter : public benchmark::ConsoleReporter {
 public:
  // CPU time arrives in the run's display unit; dividing by that unit's multiplier gives seconds.
  // Per-repetition runs are collected under the registered name, and the median aggregate is kept
  // separately. Errored runs are dropped so they never reach the summary. The console table is
  // then printed from the same runs.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double seconds =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name].push_back(seconds);
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median seconds per iteration, or 0 when the benchmark did not run.
  double Time(const std::string& name) const {
    // A reported median aggregate takes precedence. The recorded runs are the fallback, for
    // example with a single repetition, when no aggregates exist.
    if (const auto median = medians_.find(name); median != medians_.end()) return median->second;
    const auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    // Takes the middle element after sorting. For an even count this is the upper of the two
    // middle times, for example index 2 of 4.
    return sorted[sorted.size() / 2];
  }

 private:
  // Keyed by the registered function name, which must match the names PrintSummary builds.
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

// Runs before any timing, so only implementations that give the same answers are measured. A
// search also counts as failed when the reference finds nothing, because all four agreeing on 0
// would mean the benchmark times a scan without a match.
bool ResultsAgree() {
  bool agree = true;
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    const std::size_t engine = SearchEngine(txSearch(kPatterns[i], false));
    const std::size_t folded = SearchEngine(txSearch(Upper(kPatterns[i]), true));
    const std::size_t reference = SearchMemmem(kPatterns[i]);
    const std::boyer_moore_horspool_searcher searcher(kPatterns[i].cbegin(), kPatterns[i].cend());
    if (engine != reference || folded != reference || SearchHorspool(searcher) != reference ||
        reference == 0) {
      std::fprintf(stderr, "search results differ for \"%s\"\n", kPatterns[i].c_str());
      agree = false;
    }
  }
  for (const TReplaceCase& c : kReplaceCases) {
    if (velmora::ReplaceAll(Corpus(), c.pattern, c.replacement) !=
        FindLoopReplace(Corpus(), c.pattern, c.replacement)) {
      std::fprintf(stderr, "ReplaceAll differs for %s\n", c.name);
      agree = false;
    }
  }
  if (velmora::XmlEscape(Corpus()) != ChainedXmlEscape(Corpus())) {
    std::fprintf(stderr, "XmlEscape differs from the chained passes\n");
    agree = false;
  }
  return agree;
}

// Divides the reference time by the measured time, so a value above 1 means faster than the
// reference: 2 ms against 1 ms gives 2.00. A time of 0, from a benchmark that did not run, prints
// 0 instead of dividing by zero.
double Ratio(double reference_time, double time) { return time > 0 ? reference_time / time : 0; }

void PrintSummary(const TRecordingReporter& reporter) {
  // Corpus size in MiB (bytes over 2^20), used for the labels and to turn seconds per iteration
  // into MiB/s.
  const double mib = static_cast<double>(Corpus().size()) / (1 << 20);
  const auto mib_per_s = [mib](double seconds) { return seconds > 0 ? mib / seconds : 0; };
  std::printf("\nSearch in %.0f MiB, MiB/s (ratio = engine / max(memmem, BMH), goal >= 0.9)\n",
              mib);
  std::printf("%8s %12s %12s %12s %12s %10s %10s\n", "pattern", "engine", "engine-ci", "memmem",
              "bmh", "ratio", "ratio-ci");
  for (const std::string& pattern : kPatterns) {
    const std::string length = std::to_string(pattern.size());
    // Names are rebuilt from the pattern length the same way main registers them. This identifies
    // a pattern only because the four lengths differ.
    const double engine = reporter.Time("search/" + length + "/engine");
    const double folded = reporter.Time("search/" + length + "/engine_ci");
    const double memmem_time = reporter.Time("search/" + length + "/memmem");
    const double horspool = reporter.Time("search/" + length + "/bmh");
    // The faster reference is the smaller time. When one reference was filtered out its time is 0,
    // so max picks the one that ran; with neither, the ratio prints 0.
    const double best_reference = memmem_time > 0 && horspool > 0 ? std::min(memmem_time, horspool)
                                                                  : std::max(memmem_time, horspool);
    std::printf("%8s %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f\n", (length + "B").c_str(),
                mib_per_s(engine), mib_per_s(folded), mib_per_s(memmem_time), mib_per_s(horspool),
                Ratio(best_reference, engine), Ratio(best_reference, folded));
  }
  std::printf("\nReplaceAll in %.0f MiB (ratio = ReplaceAll / std::string::find loop)\n", mib);
  for (const TReplaceCase& c : kReplaceCases) {
    const double ours = reporter.Time(std::string("replace/") + c.name + "/ReplaceAll");
    const double reference = reporter.Time(std::string("replace/") + c.name + "/find_loop");
    std::printf("%22s %10.0f MiB/s %10.0f MiB/s %8.2f\n", c.name, mib_per_s(ours),
                mib_per_s(reference), Ratio(reference, ours));
  }
  const double one_pass = reporter.Time("xml_escape/one_pass");
  // The speed-up is the chained time over the one-pass time; for example, 50 ms against 8 ms gives
  // 6.25.
  const double chained = reporter.Time("xml_escape/14_passes");
  std::printf(
      "\nXmlEscape of %.0f MiB: one pass %.0f MiB/s, 14 passes %.0f MiB/s, speed-up %.2f (goal >= "
      "5)\n",
      mib, mib_per_s(one_pass), mib_per_s(chained), Ratio(chained, one_pass));
}

}  // namespace

int main(int argc, char** argv) {
  // Exits before registering anything when results differ, so no table is printed for code that
  // disagrees. This call also builds the corpus.
  if (!ResultsAgree()) return 1;
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    const std::string prefix = "search/" + std::to_string(kPatterns[i].size()) + "/";
    benchmark::RegisterBenchmark((prefix + "engine").c_str(), BM_EngineCaseSensitive, i);
    benchmark::RegisterBenchmark((prefix + "engine_ci").c_str(), BM_EngineCaseInsensitive, i);
    benchmark::RegisterBenchmark((prefix + "memmem").c_str(), BM_Memmem, i);
    benchmark::RegisterBenchmark((prefix + "bmh").c_str(), BM_Horspool, i);
  }
  for (std::size_t i = 0; i < kReplaceCases.size(); ++i) {
    const std::string prefix = std::string("replace/") + kReplaceCases[i].name + "/";
    benchmark::RegisterBenchmark((prefix + "ReplaceAll").c_str(), BM_ReplaceAll, i);
    benchmark::RegisterBenchmark((prefix + "find_loop").c_str(), BM_FindLoopReplace, i);
  }
  benchmark::RegisterBenchmark("xml_escape/one_pass", BM_XmlEscape);
  benchmark::RegisterBenchmark("xml_escape/14_passes", BM_XmlEscapeChained);

  // Unless told otherwise: 9 repetitions in random order, so that engine and
  // references share the machine's ups and downs, and the summary's medians.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (char* arg : args) {
    // Prefix test: any repetitions flag, with or without a value, leaves out all three defaults,
    // including interleaving and aggregates-only display.
    if (std::string(arg).rfind("--benchmark_repetitions", 0) == 0) repetitions_given = true;
  }
  // Writable arrays, because argv holds char*. Static storage keeps them valid once argv points
  // into args.
  static char kRepetitions[] = "--benchmark_repetitions=9";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_display_aggregates_only=true";
  if (!repetitions_given) {
    args.push_back(kRepetitions);
    args.push_back(kInterleave);
    args.push_back(kAggregates);
  }
  // argc excludes the terminating null pointer pushed next, matching the usual argv layout where
  // argv[argc] is null.
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  // Initialize removes the flags it recognises and lowers argc. Anything left over is reported as
  // unknown and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRecordingReporter reporter;
  // The recording reporter prints the table while it collects times, so PrintSummary must run
  // after this returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
