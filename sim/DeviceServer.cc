/*
 * Serves simulated device nodes and control sockets over Unix-domain sockets. SocketAcceptor runs
 * each connection on its own thread, keyed by a connection number, and joins ended ones at the
 * next accept or in stop(). DeviceServer maps each device-protocol request onto an OpenDevice that
 * the connection opened through the DeviceModel or attached to by handle; files_ holds only weak
 * references, so a file lives while a connection holds it. ControlServer answers newline-ended
 * lines through its handler, and controlRequest is the one-line client.
 */
#include "sim/DeviceServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/ByteOrder.h"
#include "platform/DeviceProtocol.h"

namespace tavik::sim {

using platform::DeviceOp;
using platform::DeviceReply;
using platform::DeviceRequest;

int64_t OpenDevice::ioctl(uint32_t, std::vector<uint8_t>*, int* error) {
  *error = ENOTTY;
  return -1;
}
int64_t OpenDevice::read(uint32_t, std::vector<uint8_t>*, int* error) {
  *error = EINVAL;
  return -1;
}
int64_t OpenDevice::write(const std::vector<uint8_t>&, int* error) {
  *error = EINVAL;
  return -1;
}
int64_t OpenDevice::seek(int64_t, int, int* error) {
  *error = ESPIPE;
  return -1;
}
int64_t OpenDevice::poll(uint32_t events, int32_t, int*) {
  // Never waits: the asked read and write readiness is reported at once, and any other asked bit
  // is dropped.
  return events & (POLLIN | POLLOUT);
}

int listenUnixSocket(const std::string& hostPath) {
  sockaddr_un addr{};
  if (hostPath.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, hostPath.c_str(), hostPath.size() + 1);
  ::unlink(hostPath.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

namespace {

// Waits for a connection on a listening socket, waking every 100 ms to
// look at `running`. Returns the new descriptor or -1 when stopping.
int acceptWhileRunning(int listenFd, const std::atomic<bool>& running) {
  while (running.load()) {
    pollfd p{listenFd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// A little-endian number of n (at most 8) bytes from the front of `v`;
// bytes the request lacks read as 0.
uint64_t getLE(const std::vector<uint8_t>& v, size_t n) {
  uint8_t padded[8] = {};
  if (!v.empty()) std::memcpy(padded, v.data(), std::min({n, v.size(), sizeof padded}));
  return loadU64(padded);
}

}  // namespace

SocketAcceptor::SocketAcceptor(std::string hostSocketPath, Serve serve)
    : path_(std::move(hostSocketPath)), serve_(std::move(serve)) {}

SocketAcceptor::~SocketAcceptor() { stop(); }

bool SocketAcceptor::start() {
  if (running_.load()) return true;
  listenFd_ = listenUnixSocket(path_);
  if (listenFd_ < 0) return false;
  running_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void SocketAcceptor::stop() {
  // The exchange lets one caller through, so the destructor's stop() after an explicit one does
  // nothing, and running_ turns false before the join below.
  if (!running_.exchange(false)) return;
  // Joined before the listening descriptor is closed, since the accept thread polls it; with
  // running_ false it leaves within one 100 ms poll.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown rather than close: each serving thread closes its own descriptor after serve_
    // returns, so the number stays valid until then.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, because each thread takes mutex_ on its way out and would wait
    // forever on a joiner holding it.
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [number, t] : threads) t.join();
  ::unlink(path_.c_str());
}

void SocketAcceptor::reapFinished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A number is pushed just before its thread closes its descriptor and returns, so the join
    // below waits only for that short tail.
    for (uint64_t number : finished_) {
      auto it = threads_.find(number);
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : ended) t.join();
}

void SocketAcceptor::acceptLoop() {
  for (;;) {
    int fd = acceptWhileRunning(listenFd_, running_);
    if (fd < 0) return;
    reapFinished();
    // Held while the thread is created, so the thread's own erase and push, which take mutex_,
    // wait until its entry is in threads_ where reapFinished can find it.
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by number, not descriptor: a descriptor closed by an ended thread can come back from
    // the next accept before that thread is reaped.
    const uint64_t number = nextConnection_++;
    connections_.insert(fd);
    try {
      threads_.emplace(number, std::thread([this, fd, number] {
                         serve_(fd);
                         std::lock_guard<std::mutex> done(mutex_);
                         connections_.erase(fd);
                         finished_.push_back(number);
                         ::close(fd);
                       }));
    } catch (const std::system_error&) {
      // No thread to be had: this caller is turned away, the others stay served.
      connections_.erase(fd);
      ::close(fd);
    }
  }
}

DeviceServer::DeviceServer(std::string hostSocketPath, DeviceModel& model)
    : model_(model), acceptor_(std::move(hostSocketPath), [this](int fd) { serve(fd); }) {}

DeviceServer::~DeviceServer() { stop(); }

std::shared_ptr<OpenDevice> DeviceServer::lookup(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second.lock();
}

void DeviceServer::serve(int fd) {
  std::shared_ptr<OpenDevice> file;  // the open file this connection uses
  DeviceRequest request;
  while (platform::receiveDeviceRequest(fd, &request)) {
    DeviceReply reply;
    int error = 0;
    auto op = static_cast<DeviceOp>(request.op);
    // Until the connection has opened or attached a file, every other operation fails with EBADF.
    if (!file && op != DeviceOp::kOpen && op != DeviceOp::kAttach) {
      reply.result = -1;
      error = EBADF;
    } else {
      switch (op) {
        case DeviceOp::kOpen: {
          file = model_.open(request.arg, &error);
          if (!file) {
            reply.result = -1;
            break;
          }
          std::lock_guard<std::mutex> lock(mutex_);
          uint32_t handle = nextHandle_++;
          files_[handle] = file;
          // The handle, starting at 1 and never reused, goes back as 4 bytes of data; another
          // connection passes it in arg with kAttach to share the same open file.
          ByteWriter(&reply.data).putU32(handle);
          break;
        }
        case DeviceOp::kAttach:
          file = lookup(request.arg);
          if (!file) {
            reply.result = -1;
            error = EBADF;
          }
          break;
        case DeviceOp::kIoctl:
          // The device sees the caller's bytes, and the reply is cut or zero-padded back to the
          // caller's size, so a 64-byte buffer always returns 64 bytes.
          reply.data = request.data;
          reply.result = file->ioctl(request.arg, &reply.data, &error);
          reply.data.resize(request.data.size());
          break;
        case DeviceOp::kRead:
          reply.result = file->read(request.arg, &reply.data, &error);
          if (reply.data.size() > request.arg) reply.data.resize(request.arg);
          break;
        case DeviceOp::kWrite:
          reply.result = file->write(request.data, &error);
          break;
        case DeviceOp::kSeek:
          // The offset travels as 8 bytes of data with whence in arg; poll below takes its
          // time-out from 4 bytes of data and its events from arg.
          reply.result = file->seek(static_cast<int64_t>(getLE(request.data, 8)),
                                    static_cast<int>(request.arg), &error);
          break;
        case DeviceOp::kPoll:
          reply.result = file->poll(request.arg,
                                    static_cast<int32_t>(getLE(request.data, 4)), &error);
          break;
        default:
          reply.result = -1;
          error = EINVAL;
          break;
      }
    }
    // A -1 without an errno from the device reports EIO; any other result reports error 0.
    reply.error = reply.result == -1 ? (error != 0 ? error : EIO) : 0;
    if (!platform::sendDeviceReply(fd, reply)) break;
  }
  // Only this connection's reference goes; expired entries of any connection are then pruned from
  // files_.
  file.reset();  // the last connection of an open file closes it
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = files_.begin(); it != files_.end();) {
    it = it->second.expired() ? files_.erase(it) : std::next(it);
  }
}

ControlServer::ControlServer(std::string hostSocketPath, Handler handler)
    : handler_(std::move(handler)),
      acceptor_(std::move(hostSocketPath), [this](int fd) { serve(fd); }) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::serve(int fd) {
  std::string pending;
  char chunk[512];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    if (pending.size() > 65536) break;  // no line is that long: a broken client
    size_t eol;
    bool ok = true;
    while (ok && (eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string answer = handler_(line) + "\n";
      // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a short send also
      // ends the connection.
      ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
    }
    if (!ok) break;
  }
}

std::string controlRequest(const std::string& hostSocketPath, const std::string& line) {
  int fd = platform::connectUnixSocket(hostSocketPath);
  if (fd < 0) return {};
  std::string out = line + "\n";
  std::string answer;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  }
  ::close(fd);
  return answer;
}

}  // namespace tavik::sim
