/*
 * Tests the transport encoding of request and response values. EncodeOutput compresses with zlib,
 * XORs with a repeating key and writes upper-case hex, and DecodeInput undoes those steps in
 * reverse order, both as TTransportOptions say. The tests check round trips for every switch
 * combination and exact forms against zlib's own calls. They also check the reading of switch
 * texts and server settings, the exact TTransportError message for each kind of bad input, and the
 * inclusive decompression limit. Last, an independent Python encoder must agree with this side.
 */
#include "requests/Transport.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/Config.h"

namespace velmora {
namespace {

// Key bytes are 1, 2, 3 and so on up to the key's size, so byte i of an enciphered value is XORed
// with (i mod size) + 1, which the expected forms in KnownForms rely on.
TTransportKey TestKey() {
  TTransportKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

// Every option set carries the test key, so a test that needs no key must reset it itself.
TTransportOptions Options(bool compress, bool encrypt, bool by_default = false) {
  TTransportOptions options;
  options.compress = compress;
  options.encrypt = encrypt;
  options.by_default = by_default;
  options.key = TestKey();
  return options;
}

// Each of the 256 byte values once, in order, to show that hex, cipher and zlib lose or alter no
// byte.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Compresses with zlib's own one-shot call, independently of CompressText.
std::string ZlibCompress(std::string_view bytes, int level = 9) {
  // compressBound gives the worst-case output size for one call; compress2 then lowers size to the
  // bytes really written, and the string is cut to that.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), level),
            Z_OK);
  out.resize(size);
  return out;
}

// `bytes` deflated by zlib with the given window bits (31: gzip wrapper,
// -15: raw deflate), optionally with a preset dictionary.
std::string Deflate(std::string_view bytes, int window_bits, std::string_view dictionary = "") {
  // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dictionary.empty()) {
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  // A buffer larger than deflateBound lets a single deflate call with Z_FINISH complete the
  // stream, which the Z_STREAM_END check below requires.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out is the stream's whole length, since all output went into this one buffer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(TransportTest, EverySwitchCombinationRoundTrips) {
  std::string long_text;
  // Twenty thousand rows of repetitive markup give a value of several hundred kilobytes that
  // compresses well and spans many key cycles.
  for (int i = 0; i < 20000; ++i) long_text += "<row><id>" + std::to_string(i) + "</id></row>";
  const std::string values[] = {"x",
                                "abc",
                                AllBytes(),
                                long_text,
                                std::string(100000, '\0'),
                                "caf\xE9 \x80\x81\x8D\x8F\x90\x9D\xFF"};
  // Bit 0 of mask sets compress, bit 1 sets encrypt and bit 2 sets by_default; by_default alone
  // (mask 4) must still yield hex.
  for (int mask = 0; mask < 8; ++mask) {
    const TTransportOptions options = Options(mask & 1, mask & 2, mask & 4);
    for (const std::string& value : values) {
      const std::string encoded = EncodeOutput(value, options);
      // Only with every switch off is the value passed through unchanged; any other mask must give
      // nothing but upper-case hex digits.
      if (mask == 0) {
        EXPECT_EQ(encoded, value);
      } else {
        EXPECT_EQ(encoded.find_first_not_of("0123456789ABCDEF"), std::string::npos) << mask;
      }
      EXPECT_EQ(DecodeInput(encoded, options), value) << "switches " << mask;
    }
    // The empty value stays empty in every mode, with no zlib header and no hex.
    EXPECT_EQ(EncodeOutput("", options), "");
    EXPECT_EQ(DecodeInput("", options), "");
  }
}

TEST(TransportTest, KnownForms) {
  // Key bytes 01 02 03 ...: a^01, b^02, c^03 are all 0x60.
  EXPECT_EQ(EncodeOutput("abc", Options(false, true)), "606060");
  // The key restarts for every value.
  EXPECT_EQ(EncodeOutput("abc", Options(false, true)), EncodeOutput("abc", Options(false, true)));
  const std::string long_value(45, 'A');  // crosses the key's end twice
  // Index 20 wraps to the first key byte (1) and index 41 to the second (2), so the key is 20
  // bytes long and repeats from its start.
  EXPECT_EQ(XorCipher(long_value, TestKey())[20], long_value[0] ^ 1);
  EXPECT_EQ(XorCipher(long_value, TestKey())[41], long_value[0] ^ 2);
  // Level-9 zlib streams begin with the header bytes 0x78 0xDA, so the hex form starts with 78DA,
  // and CompressText must match compress2 at level 9 byte for byte.
  for (const char* value : {"a", "hello", "<return><status>200</status></return>"}) {
    EXPECT_EQ(EncodeOutput(value, Options(true, false)).substr(0, 4), "78DA") << value;
    EXPECT_EQ(CompressText(value), ZlibCompress(value)) << value;
  }
  EXPECT_EQ(HexEncode(std::string_view("\x4A\x4B\x00\xFF", 4)), "4A4B00FF");
  // Decoding accepts hex digits in either case, while encoding writes upper case only; an odd
  // trailing digit is dropped, so 4A4 gives the single byte 0x4A.
  EXPECT_EQ(HexDecode("4a4B"), "\x4A\x4B");
  EXPECT_EQ(HexDecode("4A4"), "\x4A");
  EXPECT_EQ(HexDecode("fFa0"), "\xFF\xA0");
  // One character with only encrypt on: the odd digit is dropped, nothing is left.
  EXPECT_EQ(DecodeInput("7", Options(false, true)), "");
  // Bytes after the end of the zlib stream are ignored.
  EXPECT_EQ(DecodeInput(HexEncode(ZlibCompress("value") + "trailing"), Options(true, false)),
            "value");
  // Other compression levels are still one zlib stream and decode.
  EXPECT_EQ(DecodeInput(HexEncode(ZlibCompress("value", 1)), Options(true, false)), "value");
}

TEST(TransportTest, SwitchTextsAndSettings) {
  struct Case {
    std::string_view text;
    bool on;
  };
  const Case cases[] = {{"yes", true},
                        {"YES", true},
                        {"Yes", true},
                        {"yEs", true},
                        {"yes ", false},
                        {" yes", false},
                        {"y", false},
                        {"1", false},
                        {"true", false},
                        {"", false},
                        {std::string_view("yes\0", 4), false},
                        {"no", false}};
  // Only the three letters yes, in any mix of case, switch a step on; surrounding blanks, an
  // embedded NUL, other true-like words and the empty text all count as off.
  for (const Case& c : cases) EXPECT_EQ(IsTransportSwitchOn(c.text), c.on) << c.text;

  TServerSettings settings;
  settings.max_request_size = 1234;
  // The second argument switches compression and the third encryption, and yes with a trailing
  // blank is off. Without transport_key in the settings the options carry no key, and the
  // decompression limit is taken from max_request_size.
  TTransportOptions options = MakeTransportOptions(settings, "YES", "yes ");
  EXPECT_TRUE(options.compress);
  EXPECT_FALSE(options.encrypt);
  EXPECT_FALSE(options.key.has_value());
  EXPECT_EQ(options.max_decompressed_size, 1234u);
  EXPECT_EQ(EncodeOutput("abc", options), HexEncode(CompressText("abc")));

  // With the default on, the request's texts no longer matter.
  settings.default_compress_and_encrypt = true;
  // The key is set here because by_default with no key fails, as the default_no_key case shows.
  settings.transport_key = TestKey();
  options = MakeTransportOptions(settings, "no", "");
  EXPECT_TRUE(options.Compressing());
  EXPECT_TRUE(options.Enciphering());
  // Compression comes first, the XOR is applied to the zlib bytes, and only then is the result
  // hex-encoded.
  EXPECT_EQ(EncodeOutput("abc", options), HexEncode(XorCipher(CompressText("abc"), TestKey())));
}

TEST(TransportTest, FailuresCarryClearMessages) {
  // A value with repeats, so its stream is long enough to lose five trailing bytes or to have
  // bytes 2 to 9 overwritten after the two-byte header.
  const std::string compressed = ZlibCompress("some value that compresses, some value");
  TTransportKey other_key = TestKey();
  // Changing only the first key byte spoils the first zlib header byte, so decompression reports
  // Data error instead of returning other bytes.
  other_key[0] ^= 0x5A;
  TTransportOptions wrong_key = Options(true, true);
  wrong_key.key = other_key;
  TTransportOptions no_key = Options(false, true);
  no_key.key.reset();
  // by_default on with no key fails just as an explicit encrypt request does, even though encrypt
  // itself is false.
  TTransportOptions default_no_key = Options(false, false, true);
  default_no_key.key.reset();
  TTransportOptions small_limit = Options(true, false);
  // A 1 MiB limit against 8 MiB of zeros, which compress to a small stream; the message names the
  // limit in bytes.
  small_limit.max_decompressed_size = 1 << 20;

  struct Case {
    std::string name;
    std::string input;
    TTransportOptions options;
    std::string message;
  };
  // A bad hex pair is reported quoted after a $ sign. Compressed input that is empty or cut short
  // gives zlib's Buffer error, a wrong header or corrupt data gives Data error, and a stream
  // wanting a preset dictionary gives Need dictionary. Gzip and raw deflate fail because only the
  // zlib wrapper is accepted. The single digit A drops to no bytes, which still fails when
  // decompression is on.
  const Case cases[] = {
      {"non-hex pair", "4AG1", Options(false, true), "''$G1'' is not a valid integer value"},
      {"blank in a pair", "4A 1", Options(true, false), "''$ 1'' is not a valid integer value"},
      {"sign in a pair", "-1", Options(false, true), "''$-1'' is not a valid integer value"},
      {"one character, compressed", "A", Options(true, false), "Buffer error"},
      {"odd length, header cut", "78D", Options(true, false), "Buffer error"},
      {"hex but never compressed", HexEncode("hello"), Options(true, false), "Data error"},
      {"stream cut short", HexEncode(compressed.substr(0, compressed.size() - 5)),
       Options(true, false), "Buffer error"},
      {"corrupt deflate data",
       HexEncode(compressed.substr(0, 2) + std::string(8, '\xFF') + compressed.substr(10)),
       Options(true, false), "Data error"},
      {"gzip wrapper", HexEncode(Deflate("hello", 31)), Options(true, false), "Data error"},
      {"raw deflate", HexEncode(Deflate("hello hello hello", -15)), Options(true, false),
       "Data error"},
      {"preset dictionary", HexEncode(Deflate("dictionary words", 15, "dictionary")),
       Options(true, false), "Need dictionary"},
      {"wrong key", EncodeOutput("some value", Options(true, true)), wrong_key, "Data error"},
      {"no key, encrypt asked", "414243", no_key, "Transport key not configured"},
      {"no key, default on", "414243", default_no_key, "Transport key not configured"},
      {"zlib bomb", HexEncode(ZlibCompress(std::string(8 << 20, '\0'))), small_limit,
       "Decompressed value larger than 1048576 bytes"},
  };
  // Each case must throw TTransportError with exactly this message; any other exception type
  // escapes and fails the test, and a normal return adds a failure naming the case.
  for (const Case& c : cases) {
    try {
      DecodeInput(c.input, c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TTransportError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
  // Encoding with encryption but no key throws, except for the empty value, which comes back
  // before the key is needed; compression alone needs no key at all.
  EXPECT_THROW(EncodeOutput("abc", no_key), TTransportError);
  EXPECT_EQ(EncodeOutput("", no_key), "");
  TTransportOptions compress_no_key = Options(true, false);
  compress_no_key.key.reset();
  EXPECT_EQ(DecodeInput(EncodeOutput("abc", compress_no_key), compress_no_key), "abc");
}

// The limit is inclusive: a result of exactly the limit decodes, one byte more throws, and an
// empty stream fits a limit of zero.
TEST(TransportTest, DecompressionLimitIsInclusive) {
  const std::string value(100000, 'z');
  const std::string stream = CompressText(value);
  EXPECT_EQ(DecompressText(stream, value.size()), value);
  EXPECT_THROW(DecompressText(stream, value.size() - 1), TTransportError);
  EXPECT_EQ(DecompressText(CompressText(""), 0), "");
}

// A front end written in Python (zlib module, its own cipher and hex code)
// with the same key: what it sends decodes here, and what we send it decodes.
TEST(TransportTest, IndependentFrontEndAgrees) {
  // Without this interpreter the test is skipped rather than failed.
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  // The process id in the folder name keeps concurrent runs apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("transport_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::string long_text;
  // Three thousand repeated lines holding bytes above 127 make a long value with non-ASCII bytes.
  for (int i = 0; i < 3000; ++i) long_text += "Zeile " + std::to_string(i) + " \xE4\xF6\xFC; ";
  const std::vector<std::string> values = {"abc", "select * from t where a = 'x'", AllBytes(),
                                           long_text, "\x80\x81\x9D"};
  // Only modes that produce hex are tried, because the script reads every value with
  // bytes.fromhex, and plain mode passes values through unchanged.
  const std::pair<bool, bool> modes[] = {{true, false}, {false, true}, {true, true}};

  // Input: mode line "c e", then the value in hex, then what this side encoded.
  std::ofstream(dir / "script.py") << R"PY(
import sys, zlib
key = bytes(range(1, 21))
def xor(data):
    return bytes(b ^ key[i % 20] for i, b in enumerate(data))
lines = open(sys.argv[1]).read().split('\n')
out = []
for i in range(0, len(lines) - 2, 3):
    c, e = (int(x) for x in lines[i].split())
    value = bytes.fromhex(lines[i + 1])
    ours = bytes.fromhex(lines[i + 2])
    data = zlib.compress(value, 9) if c else value
    data = xor(data) if e else data
    out.append(data.hex().upper())
    got = xor(ours) if e else ours
    got = zlib.decompress(got) if c else got
    out.append('ok' if got == value else 'mismatch')
print('\n'.join(out))
)PY";
  {
    // Each value and mode writes three lines: the flags as 1 or 0 (how bool streams by default),
    // the value in hex, and this side's encoding. The script answers each triple with two lines:
    // its own encoding, then ok or mismatch for ours.
    std::ofstream input(dir / "input.txt");
    for (const std::string& value : values) {
      for (const auto& [c, e] : modes) {
        input << c << ' ' << e << '\n'
              << HexEncode(value) << '\n'
              << EncodeOutput(value, Options(c, e)) << '\n';
      }
    }
  }
  const std::string command = std::string(python) + " " + (dir / "script.py").string() + " " +
                              (dir / "input.txt").string() + " > " + (dir / "output.txt").string();
  // A nonzero exit, such as a failed fromhex or a missing module, stops the test before any output
  // is read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream output(dir / "output.txt");
  // Answers are read back in the same value-then-mode order in which the input was written.
  for (const std::string& value : values) {
    for (const auto& [c, e] : modes) {
      std::string theirs, verdict;
      ASSERT_TRUE(std::getline(output, theirs));
      ASSERT_TRUE(std::getline(output, verdict));
      EXPECT_EQ(DecodeInput(theirs, Options(c, e)), value) << c << e;
      EXPECT_EQ(verdict, "ok") << c << e;
      // Both sides use level 9 and the same key, and the encodings are required to be identical,
      // not merely mutually decodable.
      EXPECT_EQ(theirs, EncodeOutput(value, Options(c, e))) << c << e;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora
