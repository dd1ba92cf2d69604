/*
 * Owns the link to /dev/usblp0: each exchange calls ensureOpen, takes the I/O lock, talks to the
 * device by read, write or a driver request, and on a broken link calls dropLink, which closes the
 * device and clears the stored identity so the next call reopens. Each open and close bumps a
 * generation number under the I/O lock, and storeIdentity drops any identity older than the one
 * already stored, so a slow open cannot undo a later close. Printer and product IDs sit under the
 * info lock; status replies are cached briefly, and acquire and release share the owner slot
 * between sessions.
 */
#include "printer/PrinterPort.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/UsbDeviceList.h"

namespace tavik {

namespace {

constexpr const char* kDevicePath = "/dev/usblp0";
// The printer's vendor in the kernel's USB device list.
constexpr const char* kPrinterVendor = "0016";

constexpr int kRetryPauseMs = 100;
constexpr int kCommandAttempts = 5;
constexpr int kStatusAttempts = 10;
// These are the exact reply lengths commandRead requires before it caches a status or
// extended-status answer.
constexpr size_t kStatusLength = 12;
constexpr size_t kExtStatusLength = 16;

// The printer in the kernel's USB device list: the first device of its
// vendor. Null when the list cannot be read or has none.
const platform::UsbDevice* findPrinter(const std::vector<platform::UsbDevice>& devices) {
  for (const platform::UsbDevice& d : devices) {
    // Entries without identity data are skipped; when several devices of the vendor are listed,
    // the first in list order is used.
    if (d.hasIdentity && d.vendor == kPrinterVendor) return &d;
  }
  return nullptr;
}

// A field as the slots show it: "0x" before a number written in hex, and a
// string up to a carriage return or zero.
std::string hexField(const std::string& value) { return value.empty() ? "" : "0x" + value; }
// Cuts at the first carriage return or NUL; the explicit length 2 keeps the NUL in the search set.
// E.g. "ABC\r\n" gives "ABC", and a string with neither character is kept whole.
std::string stringField(const std::string& value) {
  return value.substr(0, value.find_first_of(std::string("\r\0", 2)));
}

// Writes at most 63 characters and a zero, so every slot stays terminated even when the text is
// longer.
void putSlot(char* block, int slot, const std::string& text) {
  char* dst = block + slot * PrinterPort::kDescribeSlot;
  size_t n = std::min(text.size(), PrinterPort::kDescribeSlot - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Only the exact three-byte frame kind 00 00 matches; any extra parameter byte bypasses the status
// cache.
bool isStatusRequest(const uint8_t* request, size_t length, uint8_t kind) {
  return length == 3 && request[0] == kind && request[1] == 0 && request[2] == 0;
}

}  // namespace

// The open result is ignored: a missing printer leaves the port closed until a later ensureOpen.
PrinterPort::PrinterPort(Clock& clock) : clock_(clock) { open(); }

PrinterPort::~PrinterPort() { close(); }

// Closing first means a failed reopen never leaves the old handle in use. The identification
// request sits in the reply buffer because the read request sends whatever the buffer starts with.
int PrinterPort::openLocked(Identity* identity) {
  closeLocked();
  ++generation_;
  if (device_.open(kDevicePath, O_RDWR) != 0) return -1;
  // The identification answers in at most 31 characters.
  uint8_t reply[kPrinterIdSize] = {frame::kSetting, frame::kIdentification, 0x00};
  int n = device_.ioctl(commandReadRequest(sizeof reply), reply, sizeof reply);
  if (n < 1) {
    closeLocked();
    return -1;
  }
  // At most 31 bytes are kept so printerId stays zero-terminated; e.g. a 32-byte reply keeps 31.
  size_t keep = std::min(static_cast<size_t>(n), kPrinterIdSize - 1);
  std::memset(identity->printerId, 0, sizeof identity->printerId);
  std::memcpy(identity->printerId, reply, keep);
  identity->identified = true;
  return 0;
}

// An already closed device returns -1 without bumping the generation.
int PrinterPort::closeLocked() {
  if (!device_.isOpen()) return -1;
  ++generation_;
  return device_.close();
}

// Closes while the I/O lock is held; forgetIdentity then unlocks, so the caller's lock is released
// on return.
template <typename Result>
Result PrinterPort::dropLink(std::unique_lock<std::mutex>& io, Result result) {
  closeLocked();
  forgetIdentity(io);
  return result;
}

void PrinterPort::forgetIdentity(std::unique_lock<std::mutex>& io) {
  // The number is taken while the I/O lock is still held, so the cleared identity belongs to this
  // close and not to an open that slips in after the unlock.
  uint64_t generation = generation_;
  io.unlock();
  storeIdentity(generation, nullptr, 0);
}

void PrinterPort::storeIdentity(uint64_t generation, const char* printerId, int productId) {
  std::lock_guard<std::mutex> lock(infoMutex_);
  // Equal numbers pass so openPort can update its own entry. E.g. an open at generation 3 that
  // stores after a close at generation 4 has stored is dropped.
  if (generation < infoGeneration_) return;
  infoGeneration_ = generation;
  std::memset(printerId_, 0, sizeof printerId_);
  // Copies 31 bytes; the last byte stays zero from the memset.
  if (printerId != nullptr) std::memcpy(printerId_, printerId, kPrinterIdSize - 1);
  productId_ = productId;
}

// E.g. a product field of "0a1b" becomes "0x0a1b", which strtol in base 16 reads as 2587; an empty
// field gives "" and fails the length check.
int PrinterPort::readProductId(int* productId) const {
  std::vector<platform::UsbDevice> devices;
  if (!platform::readUsbDevices(&devices)) return -1;
  const platform::UsbDevice* printer = findPrinter(devices);
  if (printer == nullptr) return -1;
  std::string hex = hexField(printer->productId);
  if (hex.size() <= 2) return -1;
  char* end = nullptr;
  long value = std::strtol(hex.c_str(), &end, 16);
  if (end == hex.c_str()) return -1;
  *productId = static_cast<int>(value);
  return 0;
}

int PrinterPort::open() { return openPort(false); }

// The identity is stored with product ID 0 first. The USB list is then read outside both locks,
// and the product ID is filled in only if no later open or close has stored since. A missing list
// entry returns -1 with the device still open.
int PrinterPort::openPort(bool onlyIfClosed) {
  Identity identity;
  uint64_t generation = 0;
  int result;
  {
    std::lock_guard<std::mutex> io(ioMutex_);
    // Checking and opening under one hold keeps two callers from both reopening the device.
    if (onlyIfClosed && device_.isOpen()) return 0;
    result = openLocked(&identity);
    generation = generation_;
  }
  if (result != 0) {
    storeIdentity(generation, nullptr, 0);
    return -1;
  }
  storeIdentity(generation, identity.printerId, 0);
  int product = 0;
  if (readProductId(&product) != 0) return -1;
  std::lock_guard<std::mutex> info(infoMutex_);
  if (infoGeneration_ == generation) productId_ = product;
  return 0;
}

int PrinterPort::close() {
  std::unique_lock<std::mutex> io(ioMutex_);
  int result = closeLocked();
  forgetIdentity(io);
  return result;
}

// The openPort result is ignored because it can be -1 with the device open (no product ID); isOpen
// decides.
bool PrinterPort::ensureOpen() {
  openPort(true);
  return isOpen();
}

bool PrinterPort::isOpen() const {
  std::lock_guard<std::mutex> io(ioMutex_);
  return device_.isOpen();
}

int PrinterPort::nextSessionId() {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  return sessionCounter_++;
}

int PrinterPort::acquire(int session, int waitSeconds, const std::atomic<bool>* giveUp) {
  // The deadline is in microseconds: 3 seconds gives now + 3,000,000.
  int64_t deadline = clock_.nowMicros() + static_cast<int64_t>(waitSeconds) * 1000000;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ownerMutex_);
      // The slot is claimed only when free, and the check and store sit under the owner lock, so
      // two sessions cannot both claim it.
      if (owner_.load() == 0) owner_.store(session);
    }
    if (owner_.load() == session) break;
    // The sleep comes before the deadline test, so even with waitSeconds 0 a busy slot costs one
    // 100 ms pause before giving up.
    clock_.sleepMs(kRetryPauseMs);
    if (clock_.nowMicros() >= deadline || (giveUp != nullptr && giveUp->load())) break;
  }
  // For session 0 the loop ends early only when the slot is free (storing 0 leaves it free), so
  // acquire(0, ...) waits for a free printer and returns 0 either way.
  if (session == 0) return 0;
  return owner_.load() == session ? session : 0;
}

void PrinterPort::release(int session) {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  if (owner_.load() == session) owner_.store(0);
}

// `out` must hold kPrinterIdSize bytes; all 32 are copied.
int PrinterPort::printerId(char* out) const {
  if (out == nullptr) return -1;
  std::lock_guard<std::mutex> info(infoMutex_);
  std::memcpy(out, printerId_, kPrinterIdSize);
  return 0;
}

int PrinterPort::productId(int* out) const {
  if (out == nullptr) return -1;
  std::lock_guard<std::mutex> info(infoMutex_);
  *out = productId_;
  return 0;
}

int PrinterPort::deviceId(uint8_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || size > kMaxRequestSize) return -1;
  if (!ensureOpen()) return -1;
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  buffer[0] = 0;
  int result = device_.ioctl(deviceIdRequest(size), buffer, size);
  if (result >= 0) return result;
  return dropLink(io, result);
}

int PrinterPort::describe(char* block) {
  if (block == nullptr) return -1;
  std::memset(block, 0, kDescribeSize);
  std::vector<platform::UsbDevice> devices;
  // A failure after this point leaves the slots filled so far; since the block was zeroed first,
  // the rest read as empty.
  if (!platform::readUsbDevices(&devices)) return -1;
  const platform::UsbDevice* printer = findPrinter(devices);
  if (printer == nullptr) return -1;
  putSlot(block, 0, hexField(printer->vendor));
  putSlot(block, 1, hexField(printer->productId));
  putSlot(block, 2, printer->revision);
  // The printer lists its three strings on the lines after its identity.
  if (printer->linesAfterIdentity < 3) return -1;
  putSlot(block, 3, stringField(printer->manufacturer));
  putSlot(block, 4, stringField(printer->product));
  putSlot(block, 5, stringField(printer->serial));
  uint8_t id[1024] = {};
  if (deviceId(id, sizeof id) < 0) return -1;
  // Slots 6 to 9 hold the ID text: 255 characters and a zero at most.
  char* dst = block + 6 * kDescribeSlot;
  size_t n = 0;
  // The loop skips the 2-byte length and stops at the first zero; the bound keeps the terminator
  // written below inside slot 9.
  while (n < 255 && 2 + n < sizeof id && id[2 + n] != 0) {
    dst[n] = static_cast<char>(id[2 + n]);
    ++n;
  }
  dst[n] = '\0';
  return 1;
}

void PrinterPort::selectBankLocked(const uint8_t selector[4]) {
  uint8_t select[7] = {frame::kSetting, frame::kDataBankSelect, 0x00, selector[0], selector[1],
                      selector[2], selector[3]};
  // The select write's result is not checked; the fixed pause follows either way, before the
  // caller's next request.
  device_.ioctl(commandWriteRequest(sizeof select), select, sizeof select);
  clock_.sleepMs(kRetryPauseMs);
}

int PrinterPort::getDataBank(const uint8_t selector[4], uint8_t value[4]) {
  if (selector == nullptr || value == nullptr) return -1;
  if (!ensureOpen()) return -1;
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  selectBankLocked(selector);
  // The buffer starts with the data-bank read request, and the selected value comes back in the
  // same 4 bytes.
  uint8_t reply[4] = {frame::kSetting, frame::kDataBank, 0x00, 0x00};
  int result = device_.ioctl(commandReadRequest(sizeof reply), reply, sizeof reply);
  if (result == 4) {
    std::memcpy(value, reply, 4);
    return 4;
  }
  // A short but non-negative reply fails without closing the port; only a negative driver result
  // drops the link.
  if (result >= 0) return -1;
  return dropLink(io, -1);
}

int PrinterPort::setDataBank(const uint8_t selector[4], const uint8_t value[4]) {
  if (selector == nullptr || value == nullptr) return -1;
  if (!ensureOpen()) return -1;
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  selectBankLocked(selector);
  uint8_t put[7] = {frame::kSetting, frame::kDataBank, 0x00, value[0], value[1], value[2],
                    value[3]};
  int result = device_.ioctl(commandWriteRequest(sizeof put), put, sizeof put);
  clock_.sleepMs(kRetryPauseMs);
  // Only the value write's result is reported; the select write before it is not checked.
  if (result >= 0) return result;
  return dropLink(io, result);
}

int PrinterPort::commandWrite(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length == 0 || length > kMaxRequestSize) return -1;
  if (!ensureOpen()) return -1;
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  int result = -1;
  // The driver may write into the buffer; the caller's frame stays intact.
  std::vector<uint8_t> buffer(frame, frame + length);
  for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
    // The frame is recopied on each attempt because the driver may have changed the buffer on a
    // failed one.
    std::copy(frame, frame + length, buffer.begin());
    result = device_.ioctl(commandWriteRequest(length), buffer.data(), length);
    if (result >= 0) return result;
    clock_.sleepMs(kRetryPauseMs);
  }
  return dropLink(io, result);
}

bool PrinterPort::cacheFresh(const StatusCache& cache) const {
  if (cache.length <= 0) return false;
  int64_t s = 0;
  int64_t us = 0;
  clock_.now(&s, &us);
  // E.g. cached at 100 s 990000 µs, now 101 s 20000 µs: (20000 − 990000)/1000 + 1000 = 30 ms, so
  // the cache is fresh.
  int64_t ageMs = (us - cache.micros) / 1000 + (s - cache.seconds) * 1000;
  // A negative age cannot be a fresh answer (the clock went back); ask again.
  return ageMs >= 0 && ageMs <= kStatusCacheMs;
}

int PrinterPort::commandRead(const uint8_t* request, size_t requestLength, uint8_t* buffer,
                             size_t bufferSize) {
  if (request == nullptr || requestLength == 0) return -1;
  if (!ensureOpen()) return -1;
  if (buffer == nullptr || bufferSize == 0 || requestLength > bufferSize ||
      bufferSize > kMaxRequestSize) {
    return -1;
  }
  // The cache is chosen before the I/O lock is taken; only the two exact status requests use it.
  StatusCache* cache = nullptr;
  size_t wanted = 0;
  if (isStatusRequest(request, requestLength, frame::kStatus)) {
    cache = &status_;
    wanted = kStatusLength;
  } else if (isStatusRequest(request, requestLength, frame::kExtendedStatus)) {
    cache = &extStatus_;
    wanted = kExtStatusLength;
  }
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  if (cache != nullptr && cacheFresh(*cache)) {
    // A cache hit copies at most bufferSize bytes, so a short buffer gets a truncated status.
    size_t n = std::min(static_cast<size_t>(cache->length), bufferSize);
    std::memcpy(buffer, cache->data, n);
    return static_cast<int>(n);
  }
  int result = -1;
  int attempts = cache != nullptr ? kStatusAttempts : kCommandAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt sends the request again: a failed one may have left a
    // partial reply in the buffer.
    std::memcpy(buffer, request, requestLength);
    result = device_.ioctl(commandReadRequest(bufferSize), buffer, bufferSize);
    if (cache != nullptr) {
      // A status reply counts only when it is exactly 12 or 16 bytes and fits the buffer; anything
      // else is another attempt, and the tenth miss closes the port.
      if (result == static_cast<int>(wanted) && bufferSize >= wanted) {
        std::memcpy(cache->data, buffer, wanted);
        cache->length = result;
        clock_.now(&cache->seconds, &cache->micros);
        return result;
      }
    } else if (result > 0) {
      // The result is capped at bufferSize in case the driver reports more than the buffer holds.
      return std::min(result, static_cast<int>(bufferSize));
    }
    clock_.sleepMs(kRetryPauseMs);
  }
  return dropLink(io, result);
}

ssize_t PrinterPort::read(void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return -1;
  if (!ensureOpen()) return -1;
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  // A single read: fewer bytes than `size` is a normal result, not an error.
  ssize_t result = device_.read(buffer, size);
  if (result >= 0) return result;
  return dropLink(io, result);
}

ssize_t PrinterPort::write(const void* data, size_t length) {
  if (data == nullptr) return -1;
  if (!ensureOpen()) return -1;
  // A zero length still opens the port first, but sends nothing.
  if (length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  std::unique_lock<std::mutex> io(ioMutex_);
  if (!device_.isOpen()) return -1;
  size_t done = 0;
  while (done < length) {
    size_t piece = std::min(kWritePiece, length - done);
    ssize_t n = device_.write(p + done, piece);
    // An interrupted write is retried with the same piece and does not count as a failure.
    if (n < 0 && errno == EINTR) continue;
    // A write that moves nothing would loop for ever: treat it as failed.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == length) return static_cast<ssize_t>(length);
  // Any incomplete transfer closes the link; the explicit ssize_t picks dropLink's return type.
  return dropLink(io, ssize_t{-1});
}

}  // namespace tavik
