/*
 * A blocking TCP client whose reads all go through readSome, which polls until a deadline and
 * appends what arrives to pending_. readUntil and waitClosed each hand over and empty the whole
 * buffer, so bytes past the expected text go with it rather than to the next call. closed_ stays
 * set once a read returns zero or fails.
 */
#include "tests/support/TextConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavik::test {

TextConnection::~TextConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool TextConnection::connect(const std::string& address, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_aton(address.c_str(), &a.sin_addr);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool TextConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::string TextConnection::readUntil(const std::string& end, int limitMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (pending_.size() < end.size() ||
         pending_.compare(pending_.size() - end.size(), end.size(), end) != 0) {
    // On timeout or close, what has arrived so far is returned.
    if (!readSome(deadline)) break;
  }
  std::string out;
  out.swap(pending_);
  return out;
}

bool TextConnection::waitClosed(std::string* extra, int limitMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (readSome(deadline)) {
  }
  extra->swap(pending_);
  return closed_;
}

bool TextConnection::readSome(Clock::time_point deadline) {
  int left =
      int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  if (left <= 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or poll error ends the wait without marking the connection closed.
  if (::poll(&p, 1, left) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buffer, size_t(n));
  return true;
}

}  // namespace tavik::test
