// A plain TCP client for the module's text services (the OCP shell, the
// refusal line of a busy port): sends bytes and reads until an expected
// text has arrived, the peer closes, or a limit passes.
#pragma once

#include <chrono>
#include <string>

namespace tavik::test {

class TextConnection {
 public:
  TextConnection() = default;
  ~TextConnection();
  TextConnection(const TextConnection&) = delete;
  TextConnection& operator=(const TextConnection&) = delete;

  bool connect(const std::string& address, int port);
  bool send(const std::string& bytes);
  // Everything received until `end` closes what arrived, or the limit.
  std::string readUntil(const std::string& end, int limitMs = 10000);
  // True when the peer closes within the limit; *extra gets what came first.
  bool waitClosed(std::string* extra, int limitMs = 10000);

 private:
  using Clock = std::chrono::steady_clock;
  bool readSome(Clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

}  // namespace tavik::test
