#pragma once
// The transport form of parameter values and answers: optionally compressed
// (one complete zlib stream per value), enciphered with the 20-byte transport
// key, and then written as upper-case hexadecimal text.
//
// Texts are host text (Windows-1252 bytes in std::string), so the conversion
// of a text to the bytes that are compressed or enciphered is the identity:
// every byte value 0..255 passes through unchanged.
//
// Everything here is a pure function of its arguments; any number of threads
// may call it at once.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

struct TServerSettings;

inline constexpr std::size_t kTransportKeySize = 20;
using TTransportKey = std::array<std::uint8_t, kTransportKeySize>;

// Every failure of the transport functions. what() is the message a command
// puts into its error answer ("Data error", "''$G1'' is not a valid integer
// value", "Transport key not configured", ...).
class TTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How one request's values and answers travel.
struct TTransportOptions {
  bool compress = false;    // the request's "compress" text is "yes" (any letter case)
  bool encrypt = false;     // the request's "encrypt" text is "yes" (any letter case)
  bool by_default = false;  // DefaultCompressAndEncrypt: acts as both switches on
  // The key of the cipher; without one, enciphering or deciphering a
  // non-empty value fails with "Transport key not configured".
  std::optional<TTransportKey> key;
  // Upper bound, in bytes, of one decompressed value; a stream that inflates
  // to more fails (a small compressed value cannot claim unbounded memory).
  std::uint64_t max_decompressed_size = 256ull * 1024 * 1024;

  bool Compressing() const { return compress || by_default; }
  bool Enciphering() const { return encrypt || by_default; }
  bool HexForm() const { return compress || encrypt || by_default; }
};

// True when a request's switch text is "yes" after lower-casing: "YES" and
// "Yes" count, "yes " (trailing blank) or "1" do not.
bool IsTransportSwitchOn(std::string_view text);

// The options for one request: its "compress" and "encrypt" texts, and from
// `settings` the DefaultCompressAndEncrypt switch, the transport key and
// MaxRequestSize as the decompression bound.
TTransportOptions MakeTransportOptions(const TServerSettings& settings,
                                       std::string_view compress_text,
                                       std::string_view encrypt_text);

// The transport form of an outgoing text (normally a whole answer document):
// compressed when compressing, enciphered when enciphering, hex-encoded when
// either is on. The empty text stays empty. Throws TTransportError.
std::string EncodeOutput(std::string_view text, const TTransportOptions& options);

// The exact reverse of EncodeOutput for an incoming value: hex-decoded,
// deciphered, decompressed as the switches say. The empty text stays empty.
// Throws TTransportError for outside input that cannot be decoded.
std::string DecodeInput(std::string_view text, const TTransportOptions& options);

// The byte operations below the two above.

// One complete zlib stream (RFC 1950) of all of `bytes`, at level 9, 15-bit
// window, memory level 8, default strategy: it starts with 78 DA.
std::string CompressText(std::string_view bytes);

// Inflates one zlib stream (header required; raw deflate and gzip refused)
// and returns its content; bytes after the end of the stream are ignored.
// Fails with the zlib result's text ("Data error", "Buffer error" for input
// that ends early, "Need dictionary", ...) or when the content would exceed
// `max_size` bytes.
std::string DecompressText(std::string_view bytes, std::uint64_t max_size);

// Byte i XOR key byte (i mod 20); the key starts again at byte 0 for every
// call. Its own inverse.
std::string XorCipher(std::string_view bytes, const TTransportKey& key);

// Two digits per byte, high nibble first, 0-9 and A-F, no separators.
std::string HexEncode(std::string_view bytes);

// Pairs of hexadecimal digits (either letter case) from the start; an odd
// last character is ignored. A pair that is not two hexadecimal digits fails
// with "''$" + pair + "'' is not a valid integer value".
std::string HexDecode(std::string_view text);

}  // namespace velmora
