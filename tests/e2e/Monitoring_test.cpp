// /healthz and /metrics on the real server: the metrics as Prometheus' own
// parser reads them, checked against the requests the test sent; health with
// databases down and up; both refused to clients MonitorAllowFrom leaves out.
// Also the command line the service manager uses (--workdir, --version,
// --help, bad options).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/GatewayServer.h"
#include "support/MetricsScrape.h"
#include "text/Tools.h"

namespace velmora::test {
namespace {

std::string Requests(const std::string& command, const std::string& status) {
  return "velmora_requests_total{command=\"" + command + "\",status=\"" + status + "\"}";
}

std::string Duration(const std::string& part, const std::string& command,
                     const std::string& le = std::string()) {
  std::string name = "velmora_request_duration_seconds_" + part + "{command=\"" + command + "\"";
  if (!le.empty()) name += ",le=\"" + le + "\"";
  return name + "}";
}

// The request Request() sends for a GET without body.
std::string RawGet(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

TEST(MonitoringTest, MetricsCountWhatWasSentAndParseAsPrometheusText) {
  TGatewayOptions options;
  options.with_mysql = false;
  TGatewayServer server("metrics", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Get("/index.html").status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(server.Get("/nothing").status, 400);
  ASSERT_TRUE(server.Login("M1"));
  for (int i = 0; i < 2; ++i) {
    const THttpAnswer rows = server.Post(
        "/getxml", {{"session", "M1"}, {"database", "shop"}, {"sql", "select 1 as one"}});
    EXPECT_NE(rows.body.find("<one>1</one>"), std::string::npos) << rows.body;
  }
  EXPECT_EQ(server.Get("/healthz").status, 503);  // "missing" and "down" do not open

  const TScrape first = ScrapeMetrics(server.Port());
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.parsed) << first.report << "\n" << first.text;
  // Counted once its answer is ready: a scrape does not see itself.
  EXPECT_EQ(first.Value(Requests("/metrics", "200")), -1);
  const TScrape scrape = ScrapeMetrics(server.Port());
  ASSERT_TRUE(scrape.parsed) << scrape.report;

  const struct {
    std::string command, status;
    double count;
  } expected[] = {
      {"file", "200", 3},    {"unknown", "400", 2},  {"/login", "200", 1},
      {"/getxml", "200", 2}, {"/healthz", "503", 1}, {"/metrics", "200", 1},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.command);
    EXPECT_EQ(scrape.Value(Requests(e.command, e.status)), e.count) << scrape.text;
    EXPECT_EQ(scrape.Value(Duration("count", e.command)), e.count);
    EXPECT_EQ(scrape.Value(Duration("bucket", e.command, "+Inf")), e.count);
    EXPECT_GE(scrape.Value(Duration("sum", e.command)), 0);
    // Buckets grow with their bound.
    double last = 0;
    for (const char* le : {"0.0005", "0.001", "0.01", "0.1", "1", "10", "+Inf"}) {
      const double bucket = scrape.Value(Duration("bucket", e.command, le));
      EXPECT_GE(bucket, last) << le;
      last = bucket;
    }
  }
  // A command nobody called is there with nothing counted.
  EXPECT_EQ(scrape.Value(Duration("count", "/upload")), 0);
  EXPECT_EQ(scrape.Value(Requests("/upload", "200")), -1);
  EXPECT_EQ(scrape.types.at("velmora_request_duration_seconds"), "histogram");
  EXPECT_EQ(scrape.types.at("velmora_requests"), "counter");
  EXPECT_EQ(scrape.types.at("velmora_pool_slots_in_use"), "gauge");

  EXPECT_EQ(scrape.Value("velmora_login_sessions"), 1);
  EXPECT_GE(scrape.Value("velmora_http_sessions"), 1);
  EXPECT_EQ(scrape.Value("velmora_pool_slots"), 1000);
  EXPECT_EQ(scrape.Value("velmora_pool_slots_in_use"), 0);
  EXPECT_GE(scrape.Value("velmora_pool_slots_high_water"), 1);
  EXPECT_GE(scrape.Value("velmora_log_queue_lines"), 0);
  EXPECT_EQ(scrape.Value("velmora_log_dropped_lines_total"), 0);
  for (const char* zero : {"velmora_backups_total", "velmora_backup_failures_total",
                           "velmora_mails_sent_total", "velmora_mail_failures_total"}) {
    EXPECT_EQ(scrape.Value(zero), 0) << zero;
  }
  EXPECT_EQ(scrape.Value("velmora_build_info{version=\"" + VersionText() + "\"}"), 1);

  // Between two scrapes the server reads one request of ours and the second
  // scrape's request (the first scrape's was read before it was answered);
  // it writes at least the first scrape's answer and ours (the second
  // scrape's answer is written after it was counted).
  const TScrape before = ScrapeMetrics(server.Port());
  const THttpAnswer page = server.Get("/index.html");
  const TScrape after = ScrapeMetrics(server.Port());
  EXPECT_EQ(after.Value("velmora_http_received_bytes_total") -
                before.Value("velmora_http_received_bytes_total"),
            double(RawGet("/index.html").size() + RawGet("/metrics").size()));
  EXPECT_GE(
      after.Value("velmora_http_sent_bytes_total") - before.Value("velmora_http_sent_bytes_total"),
      double(before.text.size() + page.body.size()));

  // A probe without cookies starts no HTTP session: no cookie, no IP.log
  // line, no session more.
  const std::string ip_log = ReadWholeFile(server.Process().Dir() / "IP.log");
  for (const char* path : {"/healthz", "/metrics"}) {
    EXPECT_EQ(server.Get(path).Header("Set-Cookie"), "") << path;
  }
  const TScrape last = ScrapeMetrics(server.Port());
  EXPECT_EQ(last.Value("velmora_http_sessions"), after.Value("velmora_http_sessions"));
  EXPECT_EQ(ReadWholeFile(server.Process().Dir() / "IP.log"), ip_log);

  // Neither path is logged.
  const std::string log = server.StopAndLog();
  EXPECT_EQ(log.find("/metrics"), std::string::npos);
  EXPECT_EQ(log.find("/healthz"), std::string::npos);
}

TEST(MonitoringTest, HealthNamesTheDatabasesThatFailedAndNothingElse) {
  TGatewayServer server("health_down");
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  const THttpAnswer health = server.Get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.Header("Content-Type"), "text/plain");
  EXPECT_EQ(health.body, "databases failed the start-up check: missing, down\n");
  if (server.Mysql()) {
    EXPECT_EQ(health.body.find(Env("VELMORA_MYSQL_PASSWORD")), std::string::npos);
  }
  server.Process().Stop();
}

TEST(MonitoringTest, HealthIsOkWhenEveryDatabaseAnsweredInTheWorkdirGiven) {
  // The server starts in one folder and is told to work in another.
  TServerProcess server("health_up");
  TServerProcess work("health_up_work");
  const int port = FreePort();
  ExecSqlite(work.Dir() / "shop.db", "CREATE TABLE t (a INTEGER)");
  std::string ini =
      "Port=" + std::to_string(port) + "\nDatabaseType1=sqlite-3\nDatabaseName1=shop.db\n";
  int count = 1;
  if (HaveMysql()) {
    ++count;
    ini += "DatabaseType2=mysql-5\nDatabaseServerIP2=" + std::string(Env("VELMORA_MYSQL_HOST")) +
           ":" + Env("VELMORA_MYSQL_PORT") + "\nDatabaseName2=" + Env("VELMORA_MYSQL_DATABASE") +
           "\nDatabaseUser2=" + Env("VELMORA_MYSQL_USER") +
           "\nDatabasePassword2=" + Env("VELMORA_MYSQL_PASSWORD") + "\n";
  }
  work.WriteFile("webserver.ini", ini + "DatabaseCount=" + std::to_string(count) + "\n");
  server.Start({"--workdir", work.Dir().string()});
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized.", 60)) << server.Stderr();
  const THttpAnswer health = Request(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(ReadWholeFile(work.Dir() / "webserver.log")
                .find("Database connection to shop "
                      "initialized"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(server.Dir() / "webserver.log"));
}

TEST(MonitoringTest, ClientsOutsideMonitorAllowFromAreRefused) {
  TGatewayOptions options;
  options.with_mysql = false;
  options.extra_ini = "MonitorAllowFrom=10.0.0.0/8, ::1, 127.0.0.1/40\n";
  TGatewayServer server("monitor_refused", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  for (const char* path : {"/healthz", "/metrics"}) {
    SCOPED_TRACE(path);
    const THttpAnswer answer = server.Get(path);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body.find("velmora_"), std::string::npos);
  }
  const std::string log = server.StopAndLog();
  EXPECT_NE(log.find("MonitorAllowFrom entry \"127.0.0.1/40\" is no address"), std::string::npos)
      << log;
  EXPECT_EQ(CountLogLines(log, "Error: /healthz refused for 127.0.0.1"), 1u) << log;
  EXPECT_EQ(CountLogLines(log, "Error: /metrics refused for 127.0.0.1"), 1u) << log;
}

TEST(MonitoringTest, CommandLineOptions) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out, error;  // expected at the start of standard output / error
  } cases[] = {
      {{"--version"}, 0, "Velmora Web Server " + VersionText() + "\n", ""},
      {{"--help"}, 0, "Usage: webserver [--workdir FOLDER]\n", ""},
      {{"-h", "--version"}, 0, "Usage: webserver", ""},
      {{"--bogus"}, 2, "", "webserver: unknown option '--bogus'\nTry 'webserver --help'"},
      {{"-x"}, 2, "", "webserver: unknown option '-x'\n"},
      {{"extra"}, 2, "", "webserver: unexpected argument 'extra'\n"},
      {{"--workdir"}, 2, "", "webserver: --workdir needs a folder\n"},
      {{"--workdir="}, 2, "", "webserver: --workdir needs a folder\n"},
      {{"--workdir", ".", "--workdir=."}, 2, "", "webserver: --workdir is given twice\n"},
      {{"--workdir", "no/such/folder"}, 1, "", "webserver: cannot work in 'no/such/folder': "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    TServerProcess process("options_" + std::to_string(n++));
    process.Start(c.arguments);
    EXPECT_EQ(process.WaitForExit(), c.status);
    EXPECT_EQ(process.Stdout().rfind(c.out, 0), 0u) << process.Stdout();
    EXPECT_EQ(process.Stderr().rfind(c.error, 0), 0u) << process.Stderr();
    if (c.out.empty()) {
      EXPECT_EQ(process.Stdout(), "");
    }
    // Nothing ran: no log was started.
    EXPECT_FALSE(fs::exists(process.Dir() / "webserver.log"));
  }
}

}  // namespace
}  // namespace velmora::test
