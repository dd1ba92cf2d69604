/*
 * Simulates two NOR flash partitions, mtd3 and mtd4, each backed by an image file under
 * hostRoot/sim and served on its own socket under hostRoot/dev. Each Partition is the DeviceModel
 * for its socket; its open files keep their own offset and pass read, write, seek and ioctl to the
 * partition, which runs each under one mutex. Writes can only clear bits, and MEMERASE sets whole
 * erase blocks back to 0xFF. One-shot faults, a byte flip on read, a power cut after a byte count
 * and power restore are set through hostRoot/sim/mtd.ctl, whose first word picks the partition;
 * events go to sim/mtd.log.
 */
#include "sim/mtd/MtdSimulator.h"
#include "sim/ControlLine.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

namespace tavik::sim {

// The ioctl buffers are checked against these sizes and then copied to or from the kernel structs
// with memcpy, so both must agree.
static_assert(sizeof(mtd_info_user) == MtdSimulator::kInfoSize);
static_assert(sizeof(erase_info_user) == MtdSimulator::kEraseInfoSize);

namespace {

// A byte offset or count: at most 2^32.
bool parseNumber(const std::string& text, uint64_t* out) {
  return parseCount(text, 0x100000000ull, out);
}

// Retries short reads and EINTR; a zero return (end of file) counts as failure, so a read beyond
// the image end fails.
bool preadAll(int fd, uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

// Retries short writes and EINTR; a zero return counts as failure.
bool pwriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, at);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

}  // namespace

// One partition: its image file, its geometry and the faults waiting for it.
class MtdSimulator::Partition : public DeviceModel {
 public:
  Partition(std::string name, MtdGeometry geometry, std::string logPath)
      : name_(std::move(name)), geometry_(geometry), logPath_(std::move(logPath)) {}
  ~Partition() override {
    if (server_) server_->stop();
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens (or makes) the image file at the partition's size and starts
  // serving the device socket.
  bool start(const std::string& imagePath, const std::string& socketPath) {
    // A zero erase size would divide by zero, and the partition must be whole erase blocks; e.g.
    // size 0x40000 with erase size 0x10000 passes.
    if (geometry_.eraseSize == 0 || geometry_.size % geometry_.eraseSize != 0) {
      errno = EINVAL;
      return false;
    }
    fd_ = ::open(imagePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return false;
    // An image longer than the partition is cut to its size.
    if (st.st_size > off_t(geometry_.size) && ::ftruncate(fd_, geometry_.size) != 0) return false;
    // What the file lacks is erased flash.
    if (st.st_size < off_t(geometry_.size)) {
      // A short or new image is padded from its end with 0xFF, so a fresh file starts fully
      // erased.
      std::vector<uint8_t> erased(geometry_.size - size_t(st.st_size), 0xFF);
      if (!pwriteAll(fd_, erased.data(), erased.size(), st.st_size)) return false;
    }
    // The server serves this Partition, which must outlive it; the destructor stops it first.
    server_ = std::make_unique<DeviceServer>(socketPath, *this);
    return server_->start();
  }

  void stop() {
    if (server_) server_->stop();
  }

  std::shared_ptr<OpenDevice> open(uint32_t flags, int*) override {
    // Writable unless opened O_RDONLY; read-only files get EBADF on write and EPERM on MEMERASE.
    return std::make_shared<File>(*this, (flags & O_ACCMODE) != O_RDONLY);
  }

  std::string control(const std::string& verb, const std::string& argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = 0;
    // Fail flags are one-shot and each clears on the operation it fails; flip needs an offset
    // inside the partition; cut counts bytes written from now. Power restores power and drops a
    // pending cut but leaves fail flags and flip set. Anything else is an error.
    if (verb == "fail" && argument == "erase") failErase_ = true;
    else if (verb == "fail" && argument == "write") failWrite_ = true;
    else if (verb == "fail" && argument == "read") failRead_ = true;
    else if (verb == "flip" && parseNumber(argument, &n) && n < geometry_.size) flipAt_ = n;
    else if (verb == "cut" && parseNumber(argument, &n)) cutAfter_ = n;
    else if (verb == "power" && argument.empty()) {
      powered_ = true;
      cutAfter_.reset();
    } else if (verb == "state" && argument.empty()) {
      return stateLocked();
    } else {
      return "error: unknown command (try help)";
    }
    return "ok";
  }

  Counters counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
  }

 private:
  class File : public OpenDevice {
   public:
    File(Partition& p, bool writable) : p_(p), writable_(writable) {}
    int64_t ioctl(uint32_t request, std::vector<uint8_t>* buffer, int* error) override {
      return p_.ioctl(request, buffer, writable_, error);
    }
    int64_t read(uint32_t maxBytes, std::vector<uint8_t>* out, int* error) override {
      return p_.read(&offset_, maxBytes, out, error);
    }
    int64_t write(const std::vector<uint8_t>& data, int* error) override {
      if (!writable_) {
        *error = EBADF;
        return -1;
      }
      return p_.write(&offset_, data, error);
    }
    int64_t seek(int64_t offset, int whence, int* error) override {
      return p_.seek(&offset_, offset, whence, error);
    }

   private:
    Partition& p_;
    bool writable_;
    uint64_t offset_ = 0;  // the open file's position
  };

  static int64_t failWith(int* error, int value) {
    *error = value;
    return -1;
  }

  std::string stateLocked() const {
    std::ostringstream out;
    out << name_ << " size=" << geometry_.size << " erasesize=" << geometry_.eraseSize
        << " erases=" << counters_.erases << " written=" << counters_.bytesWritten
        << " faults=" << counters_.faults << " power=" << (powered_ ? "on" : "off");
    return out.str();
  }

  // Expects mutex_ held; each line is prefixed with the partition name, and both partitions append
  // to the same log file.
  void logLocked(const std::string& line) {
    FILE* f = std::fopen(logPath_.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s %s\n", name_.c_str(), line.c_str());
    std::fclose(f);
  }

  int64_t ioctl(uint32_t request, std::vector<uint8_t>* buffer, bool writable, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // MEMGETINFO works on read-only files and while powered off; it reports NOR flash with a write
    // size of 1.
    if (request == MEMGETINFO) {
      if (buffer->size() < kInfoSize) return failWith(error, EFAULT);
      mtd_info_user info{};
      info.type = MTD_NORFLASH;
      info.flags = MTD_CAP_NORFLASH;
      info.size = geometry_.size;
      info.erasesize = geometry_.eraseSize;
      info.writesize = 1;
      std::memcpy(buffer->data(), &info, sizeof info);
      return 0;
    }
    if (request != MEMERASE) return failWith(error, ENOTTY);
    if (buffer->size() < kEraseInfoSize) return failWith(error, EFAULT);
    if (!writable) return failWith(error, EPERM);
    erase_info_user erase{};
    std::memcpy(&erase, buffer->data(), sizeof erase);
    // Checks run in this order: buffer size, write access, range and alignment, power, fault.
    // Writing the range test as length > size - start avoids overflow, since start < size is
    // checked first. Example with size 0x40000 and erase size 0x10000: start 0x30000, length
    // 0x20000 is refused.
    uint64_t start = erase.start, length = erase.length;
    if (start >= geometry_.size || length > geometry_.size - start ||
        start % geometry_.eraseSize != 0 || length % geometry_.eraseSize != 0) {
      logLocked("erase refused: start " + std::to_string(start) + " length " +
                std::to_string(length));
      return failWith(error, EINVAL);
    }
    // Unlike a refused range, an erase while powered off is not logged.
    if (!powered_) return failWith(error, EIO);
    if (failErase_) {
      failErase_ = false;
      logLocked("erase failed on request");
      return failWith(error, EIO);
    }
    // A zero length passes the checks, writes nothing and still counts an erase.
    std::vector<uint8_t> erased(length, 0xFF);
    if (!pwriteAll(fd_, erased.data(), erased.size(), off_t(start))) return failWith(error, EIO);
    ++counters_.erases;
    logLocked("erase " + std::to_string(start) + " " + std::to_string(length));
    return 0;
  }

  int64_t read(uint64_t* offset, uint32_t maxBytes, std::vector<uint8_t>* out, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!powered_) return failWith(error, EIO);
    if (failRead_) {
      failRead_ = false;
      logLocked("read failed on request");
      return failWith(error, EIO);
    }
    // At or past the end a read returns 0; otherwise it is clipped to what remains.
    if (*offset >= geometry_.size) return 0;
    size_t n = size_t(std::min<uint64_t>(maxBytes, geometry_.size - *offset));
    out->resize(n);
    if (!preadAll(fd_, out->data(), n, off_t(*offset))) return failWith(error, EIO);
    // The flip applies once, to the first read covering that offset, and only to the returned
    // bytes; the image is unchanged.
    if (flipAt_ && *flipAt_ >= *offset && *flipAt_ < *offset + n) {
      (*out)[size_t(*flipAt_ - *offset)] ^= 0xFF;
      logLocked("read flipped the byte at " + std::to_string(*flipAt_));
      flipAt_.reset();
    }
    *offset += n;
    return int64_t(n);
  }

  int64_t write(uint64_t* offset, const std::vector<uint8_t>& data, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!powered_) return failWith(error, EIO);
    if (data.empty()) return 0;
    // Order: power, empty data, end of partition (ENOSPC), clipping to what remains, fault. A
    // write crossing the end stores and returns only the part that fits.
    if (*offset >= geometry_.size) return failWith(error, ENOSPC);
    size_t n = size_t(std::min<uint64_t>(data.size(), geometry_.size - *offset));
    if (failWrite_) {
      failWrite_ = false;
      logLocked("write failed on request");
      return failWith(error, EIO);
    }
    std::vector<uint8_t> old(n);
    if (!preadAll(fd_, old.data(), n, off_t(*offset))) return failWith(error, EIO);
    for (size_t i = 0; i < n; ++i) {
      // Each byte may only clear bits: over 0xF0, 0x30 is accepted but 0x0F is not, since 0xF0 &
      // 0x0F is 0x00. One such byte fails the whole write with nothing stored.
      if ((old[i] & data[i]) != data[i]) {
        ++counters_.faults;
        logLocked("fault: write without erase at " + std::to_string(*offset + i));
        return failWith(error, EIO);
      }
    }
    // A cut inside this write stores its first part and fails it; a cut at
    // its very end lets it complete and fails whatever comes next.
    bool cutInside = cutAfter_ && *cutAfter_ < n;
    // Example: cut 100 with a 300-byte write stores 100, powers off and fails; cut 300 stores all
    // 300, powers off and returns 300; cut 500 stores 300 and leaves 200. A cut of 0 stores
    // nothing, powers off and fails.
    size_t stored = cutInside ? size_t(*cutAfter_) : n;
    if (!pwriteAll(fd_, data.data(), stored, off_t(*offset))) return failWith(error, EIO);
    counters_.bytesWritten += stored;
    *offset += stored;
    if (cutAfter_) {
      *cutAfter_ -= stored;
      if (*cutAfter_ == 0) {
        powered_ = false;
        cutAfter_.reset();
        logLocked("power cut after " + std::to_string(counters_.bytesWritten) + " bytes written");
      }
    }
    if (cutInside) return failWith(error, EIO);
    return int64_t(n);
  }

  int64_t seek(uint64_t* offset, int64_t to, int whence, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // -1 marks an unknown whence. The offset never exceeds the size, so the SEEK_CUR base is never
    // negative.
    int64_t base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? int64_t(*offset)
                   : whence == SEEK_END ? int64_t(geometry_.size)
                                        : -1;
    if (base < 0) return failWith(error, EINVAL);
    int64_t target = base + to;
    // Seeking exactly to the end is allowed; beyond it, or before 0, is refused.
    if (target < 0 || target > int64_t(geometry_.size)) return failWith(error, EINVAL);
    *offset = uint64_t(target);
    return target;
  }

  const std::string name_;
  const MtdGeometry geometry_;
  const std::string logPath_;
  std::unique_ptr<DeviceServer> server_;

  mutable std::mutex mutex_;  // one flash operation at a time, as the chip does
  int fd_ = -1;                          // the image file; guarded by mutex_
  Counters counters_;                    // guarded by mutex_
  bool failErase_ = false;               // guarded by mutex_
  bool failWrite_ = false;               // guarded by mutex_
  bool failRead_ = false;                // guarded by mutex_
  std::optional<uint64_t> flipAt_;       // guarded by mutex_
  std::optional<uint64_t> cutAfter_;     // guarded by mutex_
  bool powered_ = true;                  // guarded by mutex_
};

MtdSimulator::MtdSimulator() = default;

MtdSimulator::~MtdSimulator() { stop(); }

// Both partitions log to one file; their images are sim/mtd3.img and sim/mtd4.img. A failure at
// any step stops all of them, keeping the first errno.
bool MtdSimulator::start(const std::string& hostRoot, MtdGeometry kernel, MtdGeometry rootfs) {
  stop();
  const std::string log = hostRoot + "/sim/mtd.log";
  kernel_ = std::make_unique<Partition>("mtd3", kernel, log);
  rootfs_ = std::make_unique<Partition>("mtd4", rootfs, log);
  control_ = std::make_unique<ControlServer>(
      hostRoot + "/sim/mtd.ctl", [this](const std::string& line) { return control(line); });
  if (!kernel_->start(hostRoot + "/sim/mtd3.img", hostRoot + "/dev/mtd3") ||
      !rootfs_->start(hostRoot + "/sim/mtd4.img", hostRoot + "/dev/mtd4") || !control_->start()) {
    int saved = errno;
    stop();
    errno = saved;
    return false;
  }
  return true;
}

void MtdSimulator::stop() {
  // The control server is stopped before the partitions that its control() calls use.
  if (control_) control_->stop();
  if (kernel_) kernel_->stop();
  if (rootfs_) rootfs_->stop();
  control_.reset();
  kernel_.reset();
  rootfs_.reset();
}

MtdSimulator::Partition* MtdSimulator::partition(int number) const {
  // Only 3 and 4 name a partition; counters() gives zeroed Counters for any other number.
  return number == 3 ? kernel_.get() : number == 4 ? rootfs_.get() : nullptr;
}

MtdSimulator::Counters MtdSimulator::counters(int number) const {
  Partition* p = partition(number);
  return p != nullptr ? p->counters() : Counters{};
}

std::string MtdSimulator::control(const std::string& line) {
  const ControlLine c = parseControlLine(line);
  // Words are partition, verb and argument; a fourth word is rejected.
  const std::string &target = c.word(0), &verb = c.word(1), &argument = c.word(2),
                    &extra = c.word(3);
  if (target == "help") {
    return "mtd3|mtd4 fail erase|write|read | flip OFFSET | cut BYTES | power | state; state";
  }
  if (target == "state" && verb.empty()) {
    // Before start() or after stop() the partitions are gone, and state answers "stopped".
    if (!kernel_ || !rootfs_) return "stopped";
    return kernel_->control("state", "") + "; " + rootfs_->control("state", "");
  }
  // "state" followed by a verb reaches here and is rejected as unknown.
  Partition* p = target == "mtd3" ? kernel_.get() : target == "mtd4" ? rootfs_.get() : nullptr;
  if (p == nullptr || !extra.empty()) return "error: unknown command (try help)";
  return p->control(verb, argument);
}

}  // namespace tavik::sim
