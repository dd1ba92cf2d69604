#include "usb/USBDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/Shell.h"
#include "printer/PrinterApi.h"
#include "base/Logger.h"
#include "platform/UsbGadget.h"

namespace tavik {
namespace {

constexpr LogLevel kLogTraffic = LogLevel::kTraffic;  // byte counts, status polls
constexpr LogLevel kLogSession = LogLevel::kSession;  // sessions, requests, driver loads
constexpr int kRequestSession = 1;  // the number vendor request lines carry
constexpr const char* kLsmod = "/sbin/lsmod | /bin/grep g_usbtavik";
constexpr const char* kRmmod = "/sbin/rmmod -w g_usbtavik";

// A plain word: letters, digits and a few marks, nothing the shell reads.
bool plainWord(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Text for a double-quoted shell word: the characters the shell still reads
// inside the quotes are escaped, control characters become blanks.
std::string quotedText(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  }
  return out;
}

// The text of `slots` consecutive slots of PrinterPort::describe's block,
// never past them even without a terminating zero.
std::string slotText(const char* identity, int first, int slots = 1) {
  const char* p = identity + first * PrinterPort::kDescribeSlot;
  return std::string(p, strnlen(p, slots * PrinterPort::kDescribeSlot - 1));
}

}  // namespace

// ---------------------------------------------------------------- threads

// Named "usb-..." so that ps and the benchmark can tell the bridge's threads.
void thread_monitor(USBDevice* device) {
  pthread_setname_np(pthread_self(), "usb-monitor");
  device->monitorLoop();
}
void thread_ioctl(USBDevice* device) {
  pthread_setname_np(pthread_self(), "usb-ioctl");
  device->requestLoop();
}
void thread_data_pc2prn(USBDevice* device) {
  pthread_setname_np(pthread_self(), "usb-pc2prn");
  device->pcToPrinterLoop();
}
void thread_data_prn2pc(USBDevice* device) {
  pthread_setname_np(pthread_self(), "usb-prn2pc");
  device->printerToPcLoop();
}

USBDevice::USBDevice(Clock& clock) : clock_(clock) {}

USBDevice::~USBDevice() { stop(true); }

void USBDevice::logUsb(LogLevel level, int session, const char* format, ...) {
  if (logger_ == nullptr || int(level) < logger_->threshold()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logger_->log(level, "[%08d][      local USB] %s", session, text);
}

bool USBDevice::insmodCommand(const char* identity, std::string* command) {
  // Vendor, product and revision stand unquoted on the command line.
  for (int i = 0; i < 3; ++i) {
    if (!plainWord(slotText(identity, i).c_str())) return false;
  }
  // Slots 6 to 9 are one text: the IEEE 1284 device ID.
  *command = std::string("insmod ") + gadget::kGadgetModuleFile +
             " idVendor=" + slotText(identity, 0) + " idProduct=" + slotText(identity, 1) +
             " bcdDevice=" + slotText(identity, 2) +
             " iManufacturer=\"" + quotedText(slotText(identity, 3).c_str()) +
             "\" iProduct=\"" + quotedText(slotText(identity, 4).c_str()) +
             "\" iSerialNum=\"" + quotedText(slotText(identity, 5).c_str()) +
             "\" iPNPstring=\"" + quotedText(slotText(identity, 6, 4).c_str()) + "\"";
  return true;
}

// ---------------------------------------------------------------- start, stop

int USBDevice::start(PrinterPort& port, Logger& logger, ConfigStore& config) {
  if (monitorRun_.load()) return -1;
  port_ = &port;
  logger_ = &logger;
  config_ = &config;
  api_ = std::make_unique<PrinterApi>(port);
  local_ = std::make_unique<usb::LocalRequests>(config, api_.get(), port.clock());
  finalStop_ = false;
  closing_ = false;
  {
    std::lock_guard<std::mutex> bridge(bridgeMutex_);
    closeDevice();  // left loaded by an earlier run
    openGadget();   // no printer: the monitor opens it later
  }
  try {
    monitorRun_ = true;
    monitor_ = std::thread(thread_monitor, this);
    clock_.sleepMs(kStartPauseMs);
    requestRun_ = true;
    request_ = std::thread(thread_ioctl, this);
    pc2prnRun_ = true;
    pc2prn_ = std::thread(thread_data_pc2prn, this);
    prn2pcRun_ = true;
    prn2pc_ = std::thread(thread_data_prn2pc, this);
  } catch (const std::system_error&) {
    endThreads();
    return -1;
  }
  return 0;
}

void USBDevice::endThreads() {
  std::pair<std::atomic<bool>*, std::thread*> threads[] = {
      {&monitorRun_, &monitor_}, {&requestRun_, &request_}, {&pc2prnRun_, &pc2prn_},
      {&prn2pcRun_, &prn2pc_}};
  for (auto& t : threads) *t.first = false;
  for (auto& t : threads) {
    if (t.second->joinable()) t.second->join();
  }
}

int USBDevice::stop(bool final) {
  if (final) finalStop_ = true;  // the monitor opens nothing from now on
  // The bridge lock is needed below: a USB print job waiting for the
  // printer (with the lock held) gives up instead of making this wait up
  // to ten minutes for a printer that a network session keeps.
  closing_ = true;
  int result = closeGadget();
  if (final) {
    endThreads();
    // The monitor may have been opening the gadget as this stop began: with
    // every thread ended, nothing opens it again, and it is closed here.
    if (gadgetOpen_.load()) result = closeGadget();
    {
      std::lock_guard<std::mutex> gadget(gadgetMutex_);
      for (GadgetView* view : {&requestView_, &pc2prnView_, &prn2pcView_}) view->file.close();
    }
    // The session ends with the bridge: the printer is free for the others.
    if (port_ != nullptr && spool_.exchange(0) == kSpoolSession) port_->release(kSpoolSession);
  } else if (!finalStop_.load()) {
    closing_ = false;
  }
  return result;
}

int USBDevice::closeGadget() {
  if (!gadgetOpen_.load()) return -1;
  {
    std::lock_guard<std::mutex> bridge(bridgeMutex_);
    if (gadgetOpen_.load()) sendNotice(gadget::kNoticeClosing);
  }
  clock_.sleepMs(kCloseNoticeMs);
  int result = -1;
  std::lock_guard<std::mutex> bridge(bridgeMutex_);
  if (gadgetOpen_.load()) {
    {
      std::lock_guard<std::mutex> gadget(gadgetMutex_);
      result = gadget_.close();
      for (GadgetView* view : {&requestView_, &pc2prnView_, &prn2pcView_}) view->file.close();
      gadgetOpen_ = false;
      ++generation_;
    }
    closeDevice();
  }
  return result;
}

// ---------------------------------------------------------------- the gadget

bool USBDevice::moduleLoaded() {
  std::string listing;
  platform::runCommandRead(kLsmod, &listing, 4096);
  return !listing.empty();
}

int USBDevice::initDevice() {
  char identity[PrinterPort::kDescribeSize];
  if (port_->describe(identity) != 1) return -1;
  if (moduleLoaded()) return 0;
  std::string command;
  std::string product = slotText(identity, 4);
  if (!insmodCommand(identity, &command)) {
    logUsb(kLogSession, 0, "USBDevice::init_device() refused identity %s", product.c_str());
    return -1;
  }
  logUsb(kLogSession, 0, "USBDevice::init_device() %s", product.c_str());
  platform::runCommand(command);
  return 0;
}

void USBDevice::closeDevice() {
  if (!moduleLoaded()) return;
  logUsb(kLogSession, 0, "USBDevice::close_device()");
  platform::runCommand(kRmmod);
}

int USBDevice::openGadget() {
  if (gadgetOpen_.load()) return 0;
  if (initDevice() < 0) return -1;
  {
    std::lock_guard<std::mutex> gadget(gadgetMutex_);
    if (gadget_.open(gadget::kGadgetNode, O_RDWR | O_NONBLOCK) != 0) {
      gadget_.close();
    } else {
      gadgetOpen_ = true;
      ++generation_;
    }
  }
  if (!gadgetOpen_.load()) {
    closeDevice();
    return -1;
  }
  sendNotice(gadget::kNoticeOpened);
  return 0;
}

int USBDevice::sendNotice(uint32_t notice) {
  std::vector<uint8_t> block;
  gadget::encodeCompletion(notice, 0, nullptr, 0, &block);
  std::lock_guard<std::mutex> gadget(gadgetMutex_);
  return gadget_.ioctl(gadget::kCompleteRequest, block.data(), block.size()) < 0 ? -1 : 0;
}

bool USBDevice::follow(GadgetView* view) {
  uint64_t now = generation_.load();
  if (view->generation == now) return view->file.isOpen();
  std::lock_guard<std::mutex> gadget(gadgetMutex_);
  view->file.close();
  view->generation = generation_.load();
  if (gadgetOpen_.load() && view->file.attach(gadget_) != 0) view->file.close();
  return view->file.isOpen();
}

void USBDevice::nap(int ms, const std::atomic<bool>& flag) {
  for (int left = ms; left > 0 && flag.load(); left -= kClosedWaitMs) {
    clock_.sleepMs(left < kClosedWaitMs ? left : kClosedWaitMs);
  }
}

// ---------------------------------------------------------------- monitor

void USBDevice::monitorLoop() {
  while (monitorRun_.load()) {
    if (!finalStop_.load()) {
      bool printer = port_->ensureOpen();
      if (printer && !gadgetOpen_.load()) {
        std::lock_guard<std::mutex> bridge(bridgeMutex_);
        if (!finalStop_.load()) openGadget();
      } else if (!printer && gadgetOpen_.load()) {
        // Unplugged: the module disappears from the PC, threads stay.
        stop(false);
      }
    }
    nap(kMonitorMs, monitorRun_);
  }
}

// ---------------------------------------------------------------- requests

void USBDevice::requestLoop() {
  GadgetView& view = requestView_;
  std::vector<uint8_t> block(gadget::kBlockSize);
  while (requestRun_.load()) {
    if (!follow(&view)) {
      nap(kClosedWaitMs, requestRun_);
      continue;
    }
    int events = view.file.poll(POLLPRI, kRequestPollMs);
    if (events < 0) {
      nap(kClosedWaitMs, requestRun_);  // gone under us: wait for the monitor
      continue;
    }
    // poll reports errors and hang-ups whatever was asked (no host on the
    // port, host suspended): without a request fetched the wait did not
    // happen, and is made here instead of spinning.
    bool fetched = (events & POLLPRI) != 0 && handleRequest(&view, &block);
    if (events != 0 && !fetched) nap(kRequestPollMs, requestRun_);
  }
}

bool USBDevice::handleRequest(GadgetView* view, std::vector<uint8_t>* block) {
  std::fill(block->begin(), block->end(), 0);
  {
    std::lock_guard<std::mutex> gadget(gadgetMutex_);
    if (view->file.ioctl(gadget::kGetRequest, block->data(), block->size()) != 0) return false;
  }
  gadget::ControlRequest request;
  if (!gadget::decodeRequest(*block, &request) || request.kind != gadget::kKindVendor) return true;

  std::vector<uint8_t> frame;
  std::vector<uint8_t> reply;
  int result = -1;
  if (gadget::buildFrame(*block, request, &frame)) {
    std::lock_guard<std::mutex> bridge(bridgeMutex_);
    if (request.request == usb::LocalRequests::kRequest) {
      result = local_->handle(request.deviceToHost(), request.value, frame, gadget::kReplySize,
                              &reply);
    } else if (request.deviceToHost()) {
      reply.resize(gadget::kReplySize);
      result = port_->commandRead(frame.data(), frame.size(), reply.data(), reply.size());
      reply.resize(result > 0 ? size_t(result) : 0);
    } else {
      result = port_->commandWrite(frame.data(), frame.size());
    }
  }
  bool statusPoll = (request.request == 0x00 || request.request == 0x02) && request.value == 0;
  logUsb(statusPoll ? kLogTraffic : kLogSession, kRequestSession,
         "VENDOR_COMMAND(0x%02X 0x%02X 0x%04X) %d %d", request.requestType, request.request,
         request.value, int(request.frameLength), result);

  if (result < 0) {
    gadget::encodeCompletion(gadget::kStatusFailure, 0, nullptr, 0, block);
  } else if (request.deviceToHost()) {
    gadget::encodeCompletion(gadget::kStatusSuccess, uint32_t(reply.size()), reply.data(),
                             reply.size(),
                          block);
  } else {
    gadget::encodeCompletion(gadget::kStatusSuccess, request.frameLength, nullptr, 0, block);
  }
  std::lock_guard<std::mutex> gadget(gadgetMutex_);
  view->file.ioctl(gadget::kCompleteRequest, block->data(), block->size());
  return true;
}

// ---------------------------------------------------------------- PC to printer

void USBDevice::pcToPrinterLoop() {
  GadgetView& view = pc2prnView_;
  std::vector<uint8_t> data(kBlock);
  int idleMs = 0;
  bool full = false;  // the last read filled a block: more is likely waiting
  while (pc2prnRun_.load()) {
    bool waited = true;
    ssize_t n = 0;
    if (!follow(&view)) {
      nap(kDataPollMs, pc2prnRun_);
    } else if (full) {
      // A print job streams in: read on without asking the gadget first.
      waited = false;
      n = spoolBlock(&view, &data);
    } else {
      int events = view.file.poll(POLLIN, kDataPollMs);
      if (events > 0 && (events & POLLIN) != 0) n = spoolBlock(&view, &data);
      // A failed poll, an error or hang-up without data (poll reports those
      // whatever was asked), or data that could not be read: the wait did
      // not happen, and is made here, so that the thread does not spin and
      // the idle time below counts only time really waited.
      if (events != 0 && n <= 0) nap(kDataPollMs, pc2prnRun_);
    }
    full = n == ssize_t(kBlock);
    if (n > 0) {
      idleMs = 0;
      continue;
    }
    if (!waited || spool_.load() != kSpoolSession) continue;
    idleMs += kDataPollMs;  // one empty wait of the poll or the nap
    if (idleMs > kSpoolIdleEndMs) {
      std::lock_guard<std::mutex> bridge(bridgeMutex_);
      port_->release(kSpoolSession);
      spool_ = 0;
      idleMs = 0;
      logUsb(kLogSession, kSpoolSession, "SPOOL SESSION OFF");
    }
  }
}

ssize_t USBDevice::spoolBlock(GadgetView* view, std::vector<uint8_t>* data) {
  std::lock_guard<std::mutex> bridge(bridgeMutex_);
  ssize_t n;
  {
    std::lock_guard<std::mutex> gadget(gadgetMutex_);
    n = view->file.read(data->data(), data->size());
  }
  if (n <= 0) return 0;
  if (spool_.load() == 0) {
    if (port_->acquire(kSpoolSession, kSpoolWaitSeconds, &closing_) == kSpoolSession) {
      spool_ = kSpoolSession;
      logUsb(kLogSession, kSpoolSession, "SPOOL SESSION ON");
    } else {
      // Another session kept the printer: this block is lost, the next
      // data tries again.
      logUsb(kLogSession, kSpoolSession, "SPOOL SESSION ON FAILED");
      return n;
    }
  }
  ssize_t written = port_->write(data->data(), size_t(n));
  logUsb(kLogTraffic, kSpoolSession, "READ_FROM_PC %d Bytes, WRITE_TO_PRINTER %d Bytes", int(n),
         written < 0 ? 0 : int(written));
  return n;
}

// ---------------------------------------------------------------- printer to PC

size_t USBDevice::writeToPc(GadgetView* view, const uint8_t* data, size_t size) {
  size_t done = 0;
  for (int attempt = 0; attempt < kPcWriteAttempts && done < size; ++attempt) {
    ssize_t n;
    {
      std::lock_guard<std::mutex> gadget(gadgetMutex_);
      n = view->file.write(data + done, size - done);
    }
    if (n > 0) {
      done += size_t(n);
    } else {
      clock_.sleepMs(kPcWriteRetryMs);
    }
  }
  return done;
}

void USBDevice::printerToPcLoop() {
  GadgetView& view = prn2pcView_;
  std::vector<uint8_t> data(kBlock);
  int transmitted = 0;
  while (prn2pcRun_.load()) {
    int owner = port_->owner();
    if (owner != 0 && owner != kSpoolSession) {
      if (transmitted != 0) {
        logUsb(kLogSession, kSpoolSession, "Transmitted %d Bytes", transmitted);
        transmitted = 0;
      }
      clock_.sleepMs(kOtherOwnerMs);
      continue;
    }
    // Without a gadget nobody could take the printer's data: leave it there.
    if (!follow(&view)) {
      nap(kOtherOwnerMs, prn2pcRun_);
      continue;
    }
    std::unique_lock<std::mutex> bridge(bridgeMutex_);
    owner = port_->owner();  // may have changed while this thread waited for the lock
    if (owner != 0 && owner != kSpoolSession) continue;
    ssize_t n = port_->read(data.data(), data.size());
    if (n <= 0) {
      bridge.unlock();
      clock_.sleepMs(kPrinterIdleMs);
      continue;
    }
    size_t written = writeToPc(&view, data.data(), size_t(n));
    logUsb(kLogTraffic, kSpoolSession, "READ_FROM_PRINTER %d Bytes, WRITE_TO_PC %d Bytes", int(n),
           int(written));
    if (written < size_t(n)) {
      // The PC stopped reading: the rest of this block is dropped, so the
      // printer's later data is not held up behind it.
      logUsb(kLogSession, kSpoolSession, "WRITE_TO_PC DROPPED %d Bytes", int(size_t(n) - written));
    }
    bridge.unlock();
    transmitted += int(written);
  }
}

}  // namespace tavik
