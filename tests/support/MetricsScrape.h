#pragma once
// Reads the server's /metrics through Prometheus' own parser
// (tests/tools/metrics_parse.py, prometheus_client), so that a test checks
// what a real scraper understands rather than the text as written.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/HttpClient.h"

namespace velmora::test {

struct TScrape {
  int status = 0;       // of the /metrics answer
  bool parsed = false;  // the parser took the whole text
  std::string text;     // the answer body
  std::string report;   // what the parser printed
  // "name{label=\"value\",...}" (labels sorted; no braces without labels) -> value.
  std::map<std::string, double> samples;
  // Family name -> type, as the parser read it.
  std::map<std::string, std::string> types;

  // The sample's value; -1 when the parser gave no such sample.
  double Value(const std::string& sample) const {
    const auto found = samples.find(sample);
    return found == samples.end() ? -1 : found->second;
  }
};

inline TScrape ScrapeMetrics(int port) {
  TScrape scrape;
  const THttpAnswer answer = Request(port, "GET", "/metrics");
  scrape.status = answer.status;
  scrape.text = answer.body;
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("velmora_metrics_" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file, std::ios::binary) << answer.body;
  const std::string command = "/usr/bin/python3 " + std::string(VELMORA_SOURCE_DIR) +
                              "/tests/tools/metrics_parse.py " + file.string();
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      scrape.report.append(buffer, got);
    scrape.parsed = ::pclose(pipe) == 0;
  }
  std::filesystem::remove(file);
  std::size_t at = 0;
  while (at < scrape.report.size()) {
    std::size_t end = scrape.report.find('\n', at);
    if (end == std::string::npos) end = scrape.report.size();
    const std::string line = scrape.report.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::size_t space = line.find(' ', 7);
      scrape.types[line.substr(7, space - 7)] = line.substr(space + 1);
      continue;
    }
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    scrape.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return scrape;
}

}  // namespace velmora::test
