/*
 * Gives callers one set of open, ioctl, read, write, seek, poll and close calls with errno
 * results, whether the device path is a real file or a Unix socket served by a simulator. open()
 * picks the transport by stat(). On a socket it sends an open request, and the 4-byte reply
 * becomes the handle that attach() passes on. Every later call takes mutex_ and checks transport_.
 * On a socket each call goes through exchange(), which sends one request and waits for one reply,
 * so the lock keeps each request paired with its reply on the connection.
 */
#include "platform/DeviceFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/DeviceProtocol.h"
#include "platform/Paths.h"

namespace tavik::platform {

// A DeviceFile that was never opened, or was already closed, closes without touching any
// descriptor.
DeviceFile::~DeviceFile() { close(); }

int DeviceFile::open(const std::string& modulePath, int flags) {
  // Reopening drops the previous descriptor first. close() takes mutex_ itself, and std::mutex is
  // not recursive, so this must run before the lock below is taken.
  close();
  std::string path = hostPath(modulePath);
  struct stat st{};
  // stat() runs before the lock. A path that does not exist falls to the plain ::open, which then
  // fails with its own errno.
  bool isSocket = ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);

  std::lock_guard<std::mutex> lock(mutex_);
  flags_ = flags;
  if (!isSocket) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    fd_ = fd;
    transport_ = Transport::kDescriptor;
    return 0;
  }
  int fd = connectUnixSocket(path);
  if (fd < 0) return -1;
  fd_ = fd;
  transport_ = Transport::kSocket;
  uint8_t handle[4] = {};
  size_t got = 0;
  int64_t r = exchange(static_cast<uint32_t>(DeviceOp::kOpen), static_cast<uint32_t>(flags),
                       nullptr, 0, handle, sizeof handle, &got);
  // got is capped at 4 by exchange, so a reply shorter than 4 bytes fails with EIO even if its
  // result succeeded. errno is saved before ::close can overwrite it.
  if (r < 0 || got != sizeof handle) {
    int saved = r < 0 ? errno : EIO;
    ::close(fd_);
    fd_ = -1;
    transport_ = Transport::kNone;
    errno = saved;
    return -1;
  }
  // This is the simulator's handle for the open file; another DeviceFile sends it with kAttach to
  // join the same file.
  handle_ = loadU32(handle);
  return 0;
}

// The other object's state is copied under its lock, and that lock is released before this one is
// taken, so the two mutexes are never held together. Attaching an object to itself closes it first
// and then fails with EBADF.
int DeviceFile::attach(const DeviceFile& other) {
  close();
  Transport transport;
  int otherFd;
  uint32_t handle;
  int flags;
  {
    std::lock_guard<std::mutex> lock(other.mutex_);
    transport = other.transport_;
    otherFd = other.fd_;
    handle = other.handle_;
    flags = other.flags_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport == Transport::kNone) {
    errno = EBADF;
    return -1;
  }
  if (transport == Transport::kDescriptor) {
    // The duplicate shares the open file description with other, so the file offset and status
    // flags are shared too.
    int fd = ::fcntl(otherFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    fd_ = fd;
    transport_ = transport;
    flags_ = flags;
    return 0;
  }
  // A second connection to the simulator, joined to the same open file.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // The other socket's peer address is the simulator's listening address, so the new connection
  // reaches the same server without going through hostPath again.
  if (::getpeername(otherFd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  fd_ = fd;
  transport_ = Transport::kSocket;
  handle_ = handle;
  flags_ = flags;
  // fd_ is set before this call because exchange() sends on fd_. On failure only fd_ and
  // transport_ are reset; handle_ and flags_ keep the copied values.
  if (exchange(static_cast<uint32_t>(DeviceOp::kAttach), handle, nullptr, 0, nullptr, 0,
               nullptr) < 0) {
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    transport_ = Transport::kNone;
    errno = saved;
    return -1;
  }
  return 0;
}

bool DeviceFile::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_ != Transport::kNone;
}

// The caller must hold mutex_ on a socket transport. At most outSize reply bytes are copied and
// the rest are dropped; out may be null only when outSize is 0. A transport failure gives -1 with
// EIO. Otherwise the peer's result is returned as it is, and a negative result sets errno to the
// peer's error, or to EIO when the peer sent 0.
int64_t DeviceFile::exchange(uint32_t op, uint32_t arg, const void* data, size_t size,
                             void* out, size_t outSize, size_t* outLen) {
  DeviceReply reply;
  if (!sendDeviceRequest(fd_, op, arg, data, size) || !receiveDeviceReply(fd_, &reply)) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min(reply.data.size(), outSize);
  if (n > 0) std::memcpy(out, reply.data.data(), n);
  if (outLen != nullptr) *outLen = n;
  if (reply.result < 0) errno = reply.error != 0 ? reply.error : EIO;
  return reply.result;
}

int DeviceFile::ioctl(unsigned long request, void* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == Transport::kNone) {
    errno = EBADF;
    return -1;
  }
  if (transport_ == Transport::kDescriptor) {
    // With size 0 the argument passed is 0, not the pointer, for requests that take no buffer.
    return size > 0 ? ::ioctl(fd_, request, buffer) : ::ioctl(fd_, request, 0);
  }
  // The buffer is sent out and the reply overwrites it, up to size bytes, so both in and out
  // ioctls work over the socket.
  return static_cast<int>(exchange(static_cast<uint32_t>(DeviceOp::kIoctl),
                                   static_cast<uint32_t>(request), buffer, size, buffer,
                                   size, nullptr));
}

ssize_t DeviceFile::read(void* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == Transport::kNone) {
    errno = EBADF;
    return -1;
  }
  if (transport_ == Transport::kDescriptor) return ::read(fd_, buffer, size);
  // The request asks for at most kMaxDeviceMessage bytes, and exchange copies no more than size,
  // so the buffer is never overrun.
  uint32_t want = static_cast<uint32_t>(std::min<size_t>(size, kMaxDeviceMessage));
  return static_cast<ssize_t>(
      exchange(static_cast<uint32_t>(DeviceOp::kRead), want, nullptr, 0, buffer, size, nullptr));
}

ssize_t DeviceFile::write(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == Transport::kNone) {
    errno = EBADF;
    return -1;
  }
  if (transport_ == Transport::kDescriptor) return ::write(fd_, data, size);
  // A larger write is sent short. The peer's count is returned, so callers see a partial write as
  // they would from write(2).
  size = std::min<size_t>(size, kMaxDeviceMessage);
  return static_cast<ssize_t>(
      exchange(static_cast<uint32_t>(DeviceOp::kWrite), 0, data, size, nullptr, 0, nullptr));
}

off_t DeviceFile::seek(off_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == Transport::kNone) {
    errno = EBADF;
    return -1;
  }
  if (transport_ == Transport::kDescriptor) return ::lseek(fd_, offset, whence);
  uint8_t raw[8];
  // The offset goes least significant byte first, in two's complement: -1 becomes eight 0xFF
  // bytes.
  auto v = static_cast<uint64_t>(static_cast<int64_t>(offset));
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(v >> (8 * i));
  return static_cast<off_t>(exchange(static_cast<uint32_t>(DeviceOp::kSeek),
                                     static_cast<uint32_t>(whence), raw, sizeof raw, nullptr,
                                     0, nullptr));
}

int DeviceFile::poll(short events, int timeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == Transport::kNone) {
    errno = EBADF;
    return -1;
  }
  if (transport_ == Transport::kDescriptor) {
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // Returns 0 on timeout and -1 on error; otherwise it returns the revents bits, not the ready
    // count.
    return r <= 0 ? r : p.revents;
  }
  uint8_t raw[4];
  auto v = static_cast<uint32_t>(timeoutMs);
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(v >> (8 * i));
  // The event bits go in arg and the timeout goes as 4 little-endian bytes, so -1 (wait forever)
  // is sent as 0xFFFFFFFF.
  return static_cast<int>(exchange(static_cast<uint32_t>(DeviceOp::kPoll),
                                   static_cast<uint16_t>(events), raw, sizeof raw, nullptr, 0,
                                   nullptr));
}

// Returns 0 when already closed, so a second close, or destruction after close, does nothing.
int DeviceFile::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == Transport::kNone) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  handle_ = 0;
  transport_ = Transport::kNone;
  return r;
}

}  // namespace tavik::platform
