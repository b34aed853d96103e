/*
 * Tests the INI reader and the server settings parser. TIniFile is checked on its own for how
 * names, values and line endings are taken. ParseConfiguration is then fed texts built here,
 * mostly variations on FullConfig, and its TServerSettings result is compared field by field.
 * Reading depends on order: a missing or non-numeric DatabaseCount stops the reading and leaves
 * the settings read after it at their defaults. Values outside a setting's range keep the default
 * and add a message to notes, which the tests look for by its exact text.
 */
#include "base/Config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora {
namespace {

// Names match case-insensitively and the first occurrence of a name wins. Neither names nor values
// are trimmed, so "Debug " with its blank is a different name from "Debug". A value is everything
// after the first "=", a line without "=" defines nothing, and a section header is not a key.
TEST(IniFileTest, NamesAndValuesAreTakenAsWritten) {
  // The lines end in CR LF, LF and a lone CR, and the last line has no ending at all, so the
  // reader must split on each kind.
  const TIniFile ini(
      "[Server]\r\n"
      "Port=8080\r\n"
      "port=9090\n"   // second occurrence: ignored
      "Debug =yes\r"  // name "Debug " matches no key
      "Empty=\n"
      "Spaced= value with blanks \n"
      "NoEquals\n"
      "a=b=c");
  // "PORT" finds "Port=8080"; the later "port=9090" is the same name under case-insensitive
  // matching, so it is skipped.
  EXPECT_EQ(ini.Value("PORT"), "8080");
  EXPECT_EQ(ini.Value("Debug"), "");
  EXPECT_EQ(ini.Value("Debug "), "yes");
  EXPECT_TRUE(ini.Has("empty"));
  EXPECT_EQ(ini.Value("Empty"), "");
  EXPECT_EQ(ini.Value("Spaced"), " value with blanks ");
  EXPECT_FALSE(ini.Has("NoEquals"));
  // Only the first "=" splits the line: the name is "a" and the value is "b=c".
  EXPECT_EQ(ini.Value("a"), "b=c");
  EXPECT_EQ(ini.Value("[Server]"), "");
}

TEST(IniFileTest, LineEndingsCrLfCrAndLf) {
  // "\r\n\r\n" leaves an empty line between D and E, which must be skipped without ending the
  // reading.
  const TIniFile ini("A=1\r\nB=2\rC=3\nD=4\r\n\r\nE=5");
  EXPECT_EQ(ini.Value("A"), "1");
  EXPECT_EQ(ini.Value("B"), "2");
  EXPECT_EQ(ini.Value("C"), "3");
  EXPECT_EQ(ini.Value("D"), "4");
  EXPECT_EQ(ini.Value("E"), "5");
}

// A complete configuration with every key set; database and application keys carry a 1-based index
// suffix, up to their count.
std::string FullConfig() {
  return "HTMLDirectory=/srv/html/\n"
         "Port=8080\n"
         "SMTPServer=mail.example.com\nSMTPPort=587\nSMTPUser=u\nSMTPPassword=p\n"
         "DatabaseCount=2\n"
         "DatabaseType1=sqlite-3\nDatabaseName1=data/Shop.db\n"
         "DatabaseType2=mysql-5\nDatabaseServerIP2=10.0.0.1:3307\nDatabaseName2=shop\n"
         "DatabaseUser2=root\nDatabasePassword2=secret\nBackupFolder2=/backup\n"
         "UserDatabase=Shop\nUserTable=users\nUserNameField=name\nUserPasswordField=pw\n"
         "DatabaseBackupTime=02:00\n"
         "ApplicationCount=1\n"
         "ApplicationName1=Shop\nUserDatabase1=shop\nUserTable1=app_users\n"
         "UserNameField1=login\nUserPasswordField1=pass\n"
         "DefaultCompressAndEncrypt=Yes\n"
         "Debug=YES\n"
         "TransportKey=00112233445566778899AABBCCDDEEFF00112233\n";
}

// With nothing wrong in the file, notes stays empty.
TEST(ConfigurationTest, ReadsEveryKey) {
  const TServerSettings s = ParseConfiguration(FullConfig());
  EXPECT_TRUE(s.file_read);
  EXPECT_EQ(s.html_directory, "/srv/html/");
  ASSERT_TRUE(s.port);
  EXPECT_EQ(*s.port, 8080);
  EXPECT_EQ(s.smtp_server, "mail.example.com");
  EXPECT_EQ(s.smtp_port, 587);
  EXPECT_EQ(s.database_count, 2);
  EXPECT_EQ(s.databases[1].type, "sqlite-3");
  EXPECT_EQ(s.databases[1].name, "data/Shop.db");
  EXPECT_EQ(s.databases[2].server, "10.0.0.1:3307");
  EXPECT_EQ(s.databases[2].password, "secret");
  EXPECT_EQ(s.databases[2].backup_folder, "/backup");
  // Slot 3 exists although DatabaseCount is 2, so databases has more slots than the count, and the
  // unused slots stay empty.
  EXPECT_TRUE(s.databases[3].name.empty());
  EXPECT_EQ(s.user_table, "users");
  EXPECT_EQ(s.backup_time, "02:00");
  EXPECT_EQ(s.application_count, 1);
  EXPECT_EQ(s.applications[1].user_table, "app_users");
  EXPECT_TRUE(s.default_compress_and_encrypt);
  EXPECT_TRUE(s.debug);
  ASSERT_TRUE(s.transport_key);
  // The 40 hex digits become 20 bytes, two digits per byte, so digits 21 and 22 ("AA") give byte
  // 10.
  EXPECT_EQ((*s.transport_key)[0], 0x00);
  EXPECT_EQ((*s.transport_key)[10], 0xAA);
  EXPECT_TRUE(s.notes.empty());
}

// Cases that change one thing in an otherwise valid file.
struct TSwitchCase {
  // The whole configuration text for one case.
  const char* text;
  // The value debug must end up with.
  bool debug;
};

// Only "yes", in any mix of case, counts, with no blank allowed on either side. It counts only
// once a numeric DatabaseCount has been read, so "Debug=yes" without a count leaves debug false.
TEST(ConfigurationTest, DebugSwitchIsExactlyYesInAnyCase) {
  const TSwitchCase cases[] = {
      {"DatabaseCount=0\nDebug=YES\n", true},
      {"DatabaseCount=0\nDebug=yEs\n", true},
      {"DatabaseCount=0\nDebug=true\n", false},
      {"DatabaseCount=0\nDebug= yes\n", false},
      {"DatabaseCount=0\nDebug=yes \n", false},
      {"DatabaseCount=0\nDebug=\n", false},
      {"Debug=yes\n", false},  // no DatabaseCount: the switches are never read
      {"DatabaseCount=x\nDebug=yes\n", false},
  };
  for (const TSwitchCase& c : cases) {
    EXPECT_EQ(ParseConfiguration(c.text).debug, c.debug) << c.text;
  }
}

// The keys seen before the count (Port, SMTPServer) keep their values. Every key after it stays at
// its default: the database entries, the user table, the applications and the compress switch. A
// note says why.
TEST(ConfigurationTest, DatabaseCountThatIsNotANumberStopsTheReading) {
  const TServerSettings s = ParseConfiguration(
      "Port=81\nSMTPServer=m\nDatabaseCount=two\nDatabaseName1=x\nUserTable=users\n"
      "ApplicationCount=1\nApplicationName1=a\nDefaultCompressAndEncrypt=yes\n");
  EXPECT_EQ(*s.port, 81);  // read before the count
  EXPECT_EQ(s.smtp_server, "m");
  EXPECT_EQ(s.database_count, 0);
  EXPECT_TRUE(s.databases[1].name.empty());
  EXPECT_TRUE(s.user_table.empty());
  EXPECT_EQ(s.application_count, 0);
  EXPECT_FALSE(s.default_compress_and_encrypt);
  EXPECT_FALSE(s.notes.empty());
}

// value is the text after "DatabaseCount=", expected is the resulting count, and noted says
// whether a note must appear.
struct TCountCase {
  const char* value;
  int expected;
  bool noted;
};

// A count is decimal digits with an optional "+". 101 is capped to 100 with a note. A minus sign,
// a blank on either side, a hex prefix or a number too large to convert all count as not a number:
// that gives 0 and stops the reading.
TEST(ConfigurationTest, CountsAreCappedOrReadAsNone) {
  const TCountCase cases[] = {
      {"0", 0, false},    {"3", 3, false},
      {"+3", 3, false},   {"100", 100, false},
      {"101", 100, true}, {"99999999999999999999", 0, true},  // not a number: stops
      {"-5", 0, true},    {" 3", 0, true},
      {"3 ", 0, true},    {"0x10", 0, true},
  };
  for (const TCountCase& c : cases) {
    const TServerSettings s =
        ParseConfiguration(std::string("DatabaseCount=") + c.value + "\nDatabaseName1=a\n");
    EXPECT_EQ(s.database_count, c.expected) << c.value;
    EXPECT_EQ(!s.notes.empty(), c.noted) << c.value;
  }
  // ApplicationCount that is not a number reads as 0 and the rest goes on.
  const TServerSettings s = ParseConfiguration("DatabaseCount=0\nApplicationCount=x\nDebug=yes\n");
  EXPECT_EQ(s.application_count, 0);
  EXPECT_TRUE(s.debug);
}

// "0", 65536, trailing letters, an empty value, a leading blank and a minus sign all leave port
// empty or zero, so value_or(0) reads 0 in each case. port_text keeps the raw text either way.
TEST(ConfigurationTest, PortAndSmtpPortConversions) {
  const struct {
    const char* port;
    int expected;  // 0: not listening
  } cases[] = {{"8080", 8080}, {"0", 0}, {"65536", 0}, {"80a", 0}, {"", 0}, {" 80", 0}, {"-1", 0}};
  for (const auto& c : cases) {
    const TServerSettings s = ParseConfiguration(std::string("Port=") + c.port + "\n");
    EXPECT_EQ(s.port.value_or(0), c.expected) << c.port;
    EXPECT_EQ(s.port_text, c.port);
  }
  // An SMTPPort that is not a number, or no SMTPPort at all, falls back to 25.
  EXPECT_EQ(ParseConfiguration("SMTPPort=abc\n").smtp_port, 25);
  EXPECT_EQ(ParseConfiguration("").smtp_port, 25);
}

// The defaults are STARTTLS off, a timeout of 120 and no CA file. SMTPTimeout must be 1 to 86400;
// 0, 86401 or text keep 120 and add the exact note searched for below. Like Debug, SMTPStartTLS
// accepts only "yes", so "on" leaves it off.
TEST(ConfigurationTest, MailSecuritySettings) {
  const TServerSettings defaults = ParseConfiguration("");
  EXPECT_FALSE(defaults.smtp_start_tls);
  EXPECT_EQ(defaults.smtp_timeout, 120);
  EXPECT_EQ(defaults.smtp_ca_file, "");
  const TServerSettings set =
      ParseConfiguration("SMTPStartTLS=Yes\nSMTPTimeout=30\nSMTPCAFile=/etc/mail/ca.pem\n");
  EXPECT_TRUE(set.smtp_start_tls);
  EXPECT_EQ(set.smtp_timeout, 30);
  EXPECT_EQ(set.smtp_ca_file, "/etc/mail/ca.pem");
  for (const char* bad : {"0", "86401", "soon"}) {
    const TServerSettings s = ParseConfiguration(std::string("SMTPTimeout=") + bad + "\n");
    EXPECT_EQ(s.smtp_timeout, 120) << bad;
    EXPECT_NE(std::find(s.notes.begin(), s.notes.end(),
                        "SMTPTimeout is not a number from 1 to 86400: the default is used"),
              s.notes.end())
        << bad;
  }
  EXPECT_FALSE(ParseConfiguration("SMTPStartTLS=on\n").smtp_start_tls);
}

// Settings of this implementation with a range: a value in it is taken,
// anything else keeps the default and says so.
TEST(ConfigurationTest, RangedSettingsOutsideTheirRangeKeepTheDefault) {
  struct TCase {
    std::string line;
    int request_threads;
    int max_idle_connections;
    std::uint64_t max_http_sessions;
    std::string note;  // "" when none
  };
  // The defaults are 0 request threads, 64 idle connections and 100000 sessions, as the first row
  // with an empty line shows. Each later row changes one setting. Zero idle connections is inside
  // the range, but zero sessions is not.
  const TCase cases[] = {
      {"", 0, 64, 100000, ""},
      {"RequestThreads=8", 8, 64, 100000, ""},
      {"RequestThreads=-1", 0, 64, 100000,
       "RequestThreads is not a number from 0 to 1024: the default is used"},
      {"MaxIdleConnections=0", 0, 0, 100000, ""},
      {"MaxIdleConnections=1001", 0, 64, 100000,
       "MaxIdleConnections is not a number from 0 to 1000: the default is used"},
      {"MaxIdleConnections=many", 0, 64, 100000,
       "MaxIdleConnections is not a number from 0 to 1000: the default is used"},
      {"MaxHttpSessions=2", 0, 64, 2, ""},
      {"MaxHttpSessions=0", 0, 64, 100000,
       "MaxHttpSessions is not a number from 1 to 100000000: the default is used"},
  };
  for (const TCase& c : cases) {
    const TServerSettings s = ParseConfiguration("DatabaseCount=0\n" + c.line + "\n");
    EXPECT_EQ(s.request_threads, c.request_threads) << c.line;
    EXPECT_EQ(s.max_idle_connections, c.max_idle_connections) << c.line;
    EXPECT_EQ(s.max_http_sessions, c.max_http_sessions) << c.line;
    // A row with an empty note checks nothing here, because of the c.note.empty() test below.
    const bool noted = std::find(s.notes.begin(), s.notes.end(), c.note) != s.notes.end();
    EXPECT_TRUE(c.note.empty() || noted) << c.line;
  }
}

// The key must be exactly 40 hex digits. Too few digits, a non-hex character or 42 digits each
// leave transport_key empty.
TEST(ConfigurationTest, TransportKeyMustBeFortyHexDigits) {
  for (const char* bad : {"0011", "zz112233445566778899AABBCCDDEEFF00112233",
                          "00112233445566778899AABBCCDDEEFF0011223344"}) {
    const TServerSettings s = ParseConfiguration(std::string("TransportKey=") + bad + "\n");
    EXPECT_FALSE(s.transport_key) << bad;
    // Besides the key's own note, the missing DatabaseCount adds the second note.
    ASSERT_EQ(s.notes.size(), 2u) << bad;  // the key note and the missing count
    // The note must not quote the key text, so a wrong key never ends up in messages.
    EXPECT_EQ(s.notes[0].find(bad), std::string::npos) << "the key must never be repeated";
  }
}

// Every encoding must give the same single-byte value the Windows-1252 case keeps unchanged. Bytes
// that are not valid UTF-8 are therefore read as single-byte text rather than rejected.
TEST(ConfigurationTest, EncodingsOfTheFile) {
  // UTF-8 with and without a byte-order mark; UTF-16LE and BE with one;
  // Windows-1252 bytes that are not valid UTF-8.
  const std::string utf8 = "DatabaseCount=1\nDatabaseName1=Caf\xC3\xA9\n";
  EXPECT_EQ(ParseConfiguration(utf8).databases[1].name, "Caf\xE9");
  EXPECT_EQ(ParseConfiguration("\xEF\xBB\xBF" + utf8).databases[1].name, "Caf\xE9");
  EXPECT_EQ(ParseConfiguration("DatabaseCount=1\nDatabaseName1=Caf\xE9\n").databases[1].name,
            "Caf\xE9");
  std::string le = "\xFF\xFE";
  std::string be = "\xFE\xFF";
  // Each UTF-16 unit is split into its low and high byte. They are written low byte first for
  // little-endian and high byte first for big-endian, after each text's byte-order mark.
  for (char16_t c : std::u16string(u"DatabaseCount=1\r\nDatabaseName1=Caf\u00E9\u20AC\r\n")) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
    be.push_back(static_cast<char>(c >> 8));
    be.push_back(static_cast<char>(c & 0xFF));
  }
  EXPECT_EQ(ParseConfiguration(le).databases[1].name, "Caf\xE9\x80");
  EXPECT_EQ(ParseConfiguration(be).databases[1].name, "Caf\xE9\x80");
}

TEST(ConfigurationTest, GarbageAndHugeFilesDoNotFail) {
  std::string garbage;
  // 100000 bytes in a repeating pattern with no usable line. The file still counts as read, and
  // with no DatabaseCount nothing after it is taken.
  for (int i = 0; i < 100000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
  const TServerSettings g = ParseConfiguration(garbage);
  EXPECT_TRUE(g.file_read);
  EXPECT_EQ(g.database_count, 0);

  // 200000 filler keys come before the database names, so lookups must still find keys far down a
  // large file. 100 is the highest count taken without capping.
  std::string huge = "DatabaseCount=100\n";
  for (int i = 0; i < 200000; ++i) huge += "Filler" + std::to_string(i) + "=x\n";
  for (int i = 1; i <= 100; ++i)
    huge += "DatabaseName" + std::to_string(i) + "=db" + std::to_string(i) + "\n";
  const TServerSettings h = ParseConfiguration(huge);
  EXPECT_EQ(h.database_count, 100);
  EXPECT_EQ(h.databases[100].name, "db100");

  // A file that cannot be opened shows up as file_read being false.
  EXPECT_FALSE(ReadConfiguration("/nonexistent/webserver.ini").file_read);
}

}  // namespace
}  // namespace velmora
