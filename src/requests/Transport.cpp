#include "requests/Transport.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Config.h"
#include "base/Mutex.h"
#include "text/CodePage.h"

namespace velmora {
namespace {

// zlib takes at most this many bytes per call (its counters are 32-bit).
constexpr std::size_t kZlibChunk = 1u << 30;

std::string ZlibErrorText(int result) {
  switch (result) {
    case Z_ERRNO:
      return "File error";
    case Z_STREAM_ERROR:
      return "Stream error";
    case Z_DATA_ERROR:
      return "Data error";
    case Z_MEM_ERROR:
      return "Insufficient memory";
    case Z_BUF_ERROR:
      return "Buffer error";
    case Z_VERSION_ERROR:
      return "Incompatible version";
    case Z_NEED_DICT:
      return "Need dictionary";
    default:
      return "zlib error " + std::to_string(result);
  }
}

// -1 for a byte that is not a hexadecimal digit.
int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const TTransportKey& RequireKey(const TTransportOptions& options) {
  if (!options.key) throw TTransportError("Transport key not configured");
  return *options.key;
}

// Initialised zlib streams kept between calls: setting one up allocates and
// clears a few hundred KiB (deflate at level 9), far more work than
// compressing an answer of a few KiB. A stream taken from here is reset,
// which gives the same output as a new one. At most kKept of each kind are
// kept; more streams in use at once are made and ended as needed.
class TZStreamShelf {
 public:
  static constexpr std::size_t kKept = 8;

  ~TZStreamShelf() {
    TMutexLock lock(mutex_);
    for (z_stream* stream : deflaters_) End(stream, true);
    for (z_stream* stream : inflaters_) End(stream, false);
  }

  // A stream ready for a new input; throws TTransportError.
  z_stream* Take(bool deflating) {
    {
      TMutexLock lock(mutex_);
      std::vector<z_stream*>& kept = deflating ? deflaters_ : inflaters_;
      if (!kept.empty()) {
        z_stream* stream = kept.back();
        kept.pop_back();
        return stream;
      }
    }
    auto stream = std::make_unique<z_stream>();
    const int result = deflating
                           ? deflateInit2(stream.get(), 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY)
                           : inflateInit2(stream.get(), 15);
    if (result != Z_OK) throw TTransportError(ZlibErrorText(result));
    return stream.release();
  }

  // Takes `stream` back after a call, whatever state it was left in.
  void Give(z_stream* stream, bool deflating) {
    // A call that failed may have left input behind; the reset does not
    // clear the buffer pointers.
    stream->next_in = nullptr;
    stream->avail_in = 0;
    stream->next_out = nullptr;
    stream->avail_out = 0;
    if ((deflating ? deflateReset(stream) : inflateReset(stream)) == Z_OK) {
      TMutexLock lock(mutex_);
      std::vector<z_stream*>& kept = deflating ? deflaters_ : inflaters_;
      if (kept.size() < kKept) {
        kept.push_back(stream);
        return;
      }
    }
    End(stream, deflating);
  }

 private:
  static void End(z_stream* stream, bool deflating) {
    if (deflating) {
      deflateEnd(stream);
    } else {
      inflateEnd(stream);
    }
    delete stream;
  }

  TMutex mutex_;
  std::vector<z_stream*> deflaters_ GUARDED_BY(mutex_);
  std::vector<z_stream*> inflaters_ GUARDED_BY(mutex_);
};

TZStreamShelf& Shelf() {
  static TZStreamShelf* shelf = new TZStreamShelf;  // lives to the process's end
  return *shelf;
}

// Holds an inflate or deflate stream for the length of one call.
class TZStream {
 public:
  explicit TZStream(bool deflating) : deflating_(deflating), stream_(Shelf().Take(deflating)) {}
  ~TZStream() { Shelf().Give(stream_, deflating_); }
  TZStream(const TZStream&) = delete;
  TZStream& operator=(const TZStream&) = delete;

  z_stream& operator*() { return *stream_; }

 private:
  const bool deflating_;
  z_stream* const stream_;
};

// Hands zlib the next piece of `bytes` once it has taken the last one;
// `consumed` counts the bytes handed over so far.
void FeedInput(z_stream& stream, std::string_view bytes, std::size_t& consumed) {
  if (stream.avail_in != 0 || consumed == bytes.size()) return;
  const std::size_t chunk = std::min(kZlibChunk, bytes.size() - consumed);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
  stream.avail_in = static_cast<uInt>(chunk);
  consumed += chunk;
}

}  // namespace

bool IsTransportSwitchOn(std::string_view text) {
  if (text.size() != 3) return false;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(LowerCaseTable[static_cast<unsigned char>(c)]);
  return lower == "yes";
}

TTransportOptions MakeTransportOptions(const TServerSettings& settings,
                                       std::string_view compress_text,
                                       std::string_view encrypt_text) {
  TTransportOptions options;
  options.compress = IsTransportSwitchOn(compress_text);
  options.encrypt = IsTransportSwitchOn(encrypt_text);
  options.by_default = settings.default_compress_and_encrypt;
  options.key = settings.transport_key;
  options.max_decompressed_size = settings.max_request_size;
  return options;
}

std::string EncodeOutput(std::string_view text, const TTransportOptions& options) {
  if (text.empty()) return std::string();
  const TTransportKey* key = options.Enciphering() ? &RequireKey(options) : nullptr;
  std::string bytes(text);
  if (options.Compressing()) bytes = CompressText(bytes);
  if (key != nullptr) bytes = XorCipher(bytes, *key);
  if (options.HexForm()) bytes = HexEncode(bytes);
  return bytes;
}

std::string DecodeInput(std::string_view text, const TTransportOptions& options) {
  if (text.empty()) return std::string();
  const TTransportKey* key = options.Enciphering() ? &RequireKey(options) : nullptr;
  std::string bytes(text);
  if (options.HexForm()) bytes = HexDecode(bytes);
  if (key != nullptr) bytes = XorCipher(bytes, *key);
  if (options.Compressing()) bytes = DecompressText(bytes, options.max_decompressed_size);
  return bytes;
}

std::string CompressText(std::string_view bytes) {
  TZStream holder(true);
  z_stream& stream = *holder;
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  std::size_t consumed = 0;  // input bytes handed to zlib so far
  for (;;) {
    FeedInput(stream, bytes, consumed);
    const std::size_t written = stream.total_out;
    if (written == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 4096));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = static_cast<uInt>(std::min(kZlibChunk, out.size() - written));
    const bool last = consumed == bytes.size();
    const int result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) throw TTransportError(ZlibErrorText(result));
  }
  out.resize(stream.total_out);
  return out;
}

std::string DecompressText(std::string_view bytes, std::uint64_t max_size) {
  TZStream holder(false);
  z_stream& stream = *holder;
  const auto too_large = [max_size] {
    return TTransportError("Decompressed value larger than " + std::to_string(max_size) + " bytes");
  };
  // Room for one byte past the limit tells a stream that exceeds it from one
  // that fills it exactly.
  const std::uint64_t ceiling = max_size == UINT64_MAX ? max_size : max_size + 1;
  std::string out;
  std::size_t consumed = 0;
  std::uint64_t produced = 0;
  for (;;) {
    FeedInput(stream, bytes, consumed);
    if (produced == out.size()) {
      if (out.size() >= ceiling) throw too_large();
      const std::uint64_t grown = std::max<std::uint64_t>(
          4096, std::max<std::uint64_t>(out.size() * 2, std::uint64_t{bytes.size()} * 4));
      out.resize(static_cast<std::size_t>(std::min(grown, ceiling)));
    }
    const uInt room = static_cast<uInt>(std::min<std::uint64_t>(kZlibChunk, out.size() - produced));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = room;
    const int result = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_STREAM_END) break;
    if (result == Z_OK) continue;
    // No progress with output room left: the input ended before the stream.
    if (result == Z_BUF_ERROR && stream.avail_out == 0) continue;
    throw TTransportError(ZlibErrorText(result));
  }
  if (produced > max_size) throw too_large();
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

std::string XorCipher(std::string_view bytes, const TTransportKey& key) {
  std::string out(bytes);
  std::size_t k = 0;
  for (char& c : out) {
    c = static_cast<char>(static_cast<unsigned char>(c) ^ key[k]);
    if (++k == kTransportKeySize) k = 0;
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return out;
}

std::string HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigitValue(static_cast<unsigned char>(text[2 * i]));
    const int low = HexDigitValue(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) {
      throw TTransportError("''$" + std::string(text.substr(2 * i, 2)) +
                            "'' is not a valid integer value");
    }
    out[i] = static_cast<char>(high * 16 + low);
  }
  return out;
}

}  // namespace velmora
