// The side of ours that bench/import/import_vs_xlrd.py compares with xlrd:
// a 50,000 x 10 sheet uploaded to a running server's /importexcel and its
// ListData answer read to the end, over one HTTP connection per round.
//
//   import_bench make FILE      writes the workbook: a header row and 50,000
//                               rows of ids, names, cities, amounts, prices,
//                               quantities, dates (YYYY-MM-DD), date-times
//                               (M/D/YY h:mm), booleans and notes (some with
//                               markup characters and accented letters)
//   import_bench rounds PORT SESSION FILE WARMUP ROUNDS OUT
//                               WARMUP untimed uploads, then ROUNDS timed
//                               ones; prints one JSON line with each timed
//                               round's wall time in milliseconds and the
//                               sizes sent and received; the last answer
//                               body is written to OUT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/XlsResult.h"
#include "workbook/XlsValue.h"
#include "workbook/XlsWorkbook.h"

namespace {

using velmora::IXLSWorksheet;
using velmora::TXLSValue;
using velmora::TXLSWorkbook;

constexpr int kRows = 50000;
constexpr const char* kBoundary = "----VelmoraBench9hQmJ2Lrb0xT";

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void MakeWorkbook(const std::string& path) {
  TXLSWorkbook book;
  IXLSWorksheet* sheet = book.Worksheets()->Add();
  const char16_t* headers[] = {u"id",  u"name", u"city",  u"amount", u"price",
                               u"qty", u"date", u"stamp", u"flag",   u"note"};
  for (int c = 0; c < 10; ++c) sheet->SetCellText(sheet->GetOrCreateCell(0, c), headers[c]);
  sheet->SetNumberFormat(1, 6, kRows, 6, u"YYYY-MM-DD");
  sheet->SetNumberFormat(1, 7, kRows, 7, u"M/D/YY h:mm");
  const char16_t* cities[] = {u"Lyon", u"K\u00f6ln", u"Praha", u"Sevilla", u"Oslo", u"Gda\u0144sk"};
  for (int r = 1; r <= kRows; ++r) {
    const auto put = [&](int c, const TXLSValue& value) {
      sheet->AssignCell(sheet->GetOrCreateCell(r, c), value);
    };
    const auto text = [&](int c, const std::u16string& value) {
      sheet->SetCellText(sheet->GetOrCreateCell(r, c), value);
    };
    std::string digits = std::to_string(r * 7919 % 100000);
    put(0, r);
    text(1, u"Customer " + std::u16string(digits.begin(), digits.end()));
    text(2, cities[r % 6]);
    put(3, (r * 37 % 100000) / 100.0);
    put(4, 0.5 + r % 250 * 1.25);
    put(5, r % 17);
    put(6, velmora::XlsDateFromParts(2000 + r % 25, 1 + r % 12, 1 + r % 28));
    put(7, velmora::XlsDateFromParts(2020, 1 + r % 12, 1 + r % 28, r % 24, r % 60, 0));
    put(8, r % 3 == 0);
    if (r % 5 == 0) {
      text(9, u"note <" + std::u16string(digits.begin(), digits.end()) + u"> & \u00e9t\u00e9");
    } else if (r % 5 != 1) {
      text(9, u"plain note " + std::u16string(digits.begin(), digits.end()));
    }
  }
  const std::u16string name(path.begin(), path.end());
  if (book.SaveAs(name, velmora::kXlsFormatBiff8) != velmora::kXlsOk) {
    throw std::runtime_error("cannot save " + path);
  }
}

void SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// One POST of `request` (head and body prepared); the whole answer is read
// into `answer` (its room reused from round to round); returns the body's
// offset in it and sets `*body_size`.
std::size_t Exchange(int port, const std::string& request, std::vector<char>& answer,
                     std::size_t* body_size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SendAll(fd, request);
  // The room grows (and is zero-filled) only when an answer outgrows it.
  std::size_t size = 0;
  for (;;) {
    if (answer.size() - size < (1 << 16)) answer.resize(2 * answer.size() + (1 << 16));
    const ssize_t n = ::recv(fd, answer.data() + size, answer.size() - size, 0);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view got(answer.data(), size);
  const std::size_t head_end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 200") || head_end == std::string_view::npos) {
    throw std::runtime_error("unexpected answer: " + std::string(got.substr(0, 200)));
  }
  *body_size = size - head_end - 4;
  return head_end + 4;
}

int Rounds(int port, const std::string& session, const std::string& file_path, int warmup,
           int rounds, const std::string& out_path) {
  std::ifstream in(file_path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"sheet.xls\"\r\nContent-Type: application/octet-stream"
                           "\r\n\r\n" +
                           file + "\r\n--" + kBoundary + "--\r\n";
  std::vector<double> times;
  std::vector<char> answer(64 << 20);  // written once before the first round
  std::size_t body_at = 0, body_size = 0;
  for (int i = 0; i < warmup + rounds; ++i) {
    const std::string request =
        "POST /importexcel?session=" + session + "&id=" + std::to_string(i % 2) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const double start = NowMs();
    body_at = Exchange(port, request, answer, &body_size);
    const double took = NowMs() - start;
    const std::string_view body(answer.data() + body_at, body_size);
    if (!body.starts_with("<ListData>")) throw std::runtime_error(std::string(body.substr(0, 300)));
    if (i >= warmup) times.push_back(took);
  }
  const std::string_view last(answer.data() + body_at, body_size);
  std::ofstream(out_path, std::ios::binary) << last;
  std::printf("{\"wall_ms\": [");
  for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.3f", i ? ", " : "", times[i]);
  std::printf("], \"sent\": %zu, \"received\": %zu}\n", body.size(), last.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "make") {
      MakeWorkbook(args[1]);
      return 0;
    }
    if (args.size() == 7 && args[0] == "rounds") {
      return Rounds(std::stoi(args[1]), args[2], args[3], std::stoi(args[4]), std::stoi(args[5]),
                    args[6]);
    }
    std::fprintf(stderr,
                 "usage: import_bench make FILE\n"
                 "       import_bench rounds PORT SESSION FILE WARMUP ROUNDS OUT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    return 1;
  }
}
