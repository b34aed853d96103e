#pragma once
// The listening socket of the server: all local IPv4 and IPv6 addresses.

#include <cstdint>
#include <string>

namespace velmora {

class TListener {
 public:
  TListener() = default;
  ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  // Binds and listens (queue 200); false with `error` when the port is taken.
  bool Listen(std::uint16_t port, std::string* error);
  void Close();
  bool IsListening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace velmora
