/*
 * Frames device-socket requests and replies: a fixed head of little-endian integers, then the data
 * block. Each message is written with one gather send and read back with loops that retry on EINTR
 * and resume after short transfers. Both sides refuse data longer than kMaxDeviceMessage: senders
 * before writing anything, receivers after reading the head and before allocating for the data.
 * connectUnixSocket opens the client end that DeviceFile uses.
 */
#include "platform/DeviceProtocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ByteOrder.h"

namespace tavik::platform {
namespace {

// The head and the data as one stream of bytes in (usually) one call, so
// the peer is woken once per message, not once for the head and again for
// the data.
bool writeBoth(int fd, const void* head, size_t headSize, const void* data, size_t dataSize) {
  struct iovec parts[2] = {{const_cast<void*>(head), headSize},
                           {const_cast<void*>(data), dataSize}};
  // Without data only the head's iovec is given to sendmsg, so a null data pointer is never passed
  // on.
  int count = dataSize > 0 ? 2 : 1;
  size_t left = headSize + dataSize;
  struct iovec* at = parts;
  while (left > 0) {
    struct msghdr message {};
    message.msg_iov = at;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL makes a closed peer fail the send with EPIPE instead of raising SIGPIPE.
    ssize_t w = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    left -= static_cast<size_t>(w);
    auto done = static_cast<size_t>(w);
    // Iovecs the send covered in full are skipped, then the partly sent one is advanced. Example:
    // head 12, data 100, w = 20 drops the head and leaves the data 8 bytes in with 92 to go.
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<uint8_t*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

bool readAll(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed, so the read fails with the buffer partly filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The message's data, grown with the bytes that arrive (doubling from
// 64 KiB), so a head that declares 16 MiB and is followed by nothing costs
// no more than what came.
bool readData(int fd, uint32_t len, std::vector<uint8_t>* data) {
  if (len > kMaxDeviceMessage) return false;
  constexpr size_t kFirstPiece = 64 * 1024;
  data->clear();
  while (data->size() < len) {
    const size_t have = data->size();
    // Example for len 200000: the vector grows to 65536, then 131072, then 200000. A len of 0
    // returns true with empty data.
    const size_t want = std::min<size_t>(len, std::max(kFirstPiece, 2 * have));
    data->resize(want);
    if (!readAll(fd, data->data() + have, want - have)) {
      // Cleared on failure so the caller never sees a partial message.
      data->clear();
      return false;
    }
  }
  return true;
}

}  // namespace

bool sendDeviceRequest(int fd, const DeviceRequest& request) {
  return sendDeviceRequest(fd, request.op, request.arg, request.data.data(), request.data.size());
}

bool sendDeviceRequest(int fd, uint32_t op, uint32_t arg, const void* data, size_t size) {
  // size 0 with a null pointer is allowed and sends the head alone; a null pointer with any data
  // is refused.
  if (size > kMaxDeviceMessage || (size > 0 && data == nullptr)) return false;
  uint8_t head[12];
  storeU32(head, op);
  storeU32(head + 4, arg);
  storeU32(head + 8, static_cast<uint32_t>(size));
  return writeBoth(fd, head, sizeof head, data, size);
}

bool receiveDeviceRequest(int fd, DeviceRequest* request) {
  uint8_t head[12];
  // op and arg are already stored in the request when the data read fails.
  if (!readAll(fd, head, sizeof head)) return false;
  request->op = loadU32(head);
  request->arg = loadU32(head + 4);
  return readData(fd, loadU32(head + 8), &request->data);
}

bool sendDeviceReply(int fd, const DeviceReply& reply) {
  if (reply.data.size() > kMaxDeviceMessage) return false;
  uint8_t head[16];
  // The result is sent as its two's-complement bits, and receiveDeviceReply casts them back, so
  // negative results survive the trip.
  storeU64(head, static_cast<uint64_t>(reply.result));
  storeU32(head + 8, static_cast<uint32_t>(reply.error));
  storeU32(head + 12, static_cast<uint32_t>(reply.data.size()));
  return writeBoth(fd, head, sizeof head, reply.data.data(), reply.data.size());
}

bool receiveDeviceReply(int fd, DeviceReply* reply) {
  uint8_t head[16];
  if (!readAll(fd, head, sizeof head)) return false;
  reply->result = static_cast<int64_t>(loadU64(head));
  reply->error = static_cast<int32_t>(loadU32(head + 8));
  return readData(fd, loadU32(head + 12), &reply->data);
}

int connectUnixSocket(const std::string& hostPath) {
  sockaddr_un addr{};
  // sun_path needs room for the terminating NUL, so a path as long as sun_path is refused with
  // ENAMETOOLONG.
  if (hostPath.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, hostPath.c_str(), hostPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // errno from connect is saved across ::close so the caller sees the connect error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace tavik::platform
