#include "tools/cups/SideChannel.h"

#include <cups/sidechannel.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

namespace tavik::cups {
namespace {

// A filter asks before its first card and waits up to 30 s: the job may
// still be reaching the module or waiting for the printer. Answered
// without the ribbon after this long, the filter leaves the check to the
// backend.
constexpr int kDeviceIdWaitMs = 20000;
constexpr int kPollMs = 500;

}  // namespace

std::string sideChannelDeviceId(const std::string& printerId, const std::string& ribbon) {
  const size_t space = printerId.find(' ');
  const std::string make = space == std::string::npos ? "TAVIK" : printerId.substr(0, space);
  const std::string model = space == std::string::npos ? printerId : printerId.substr(space + 1);
  std::string id = "MFG:" + make + ";MDL:" + model + ";CMD:CP;CLS:PRINTER;";
  if (!ribbon.empty()) id += "RIBBON:" + ribbon + ";";
  return id;
}

std::string ribbonOfDeviceId(const std::string& deviceId) {
  const size_t at = deviceId.find("RIBBON:");
  if (at == std::string::npos || (at > 0 && deviceId[at - 1] != ';')) return "";
  const size_t start = at + 7;
  const size_t end = deviceId.find(';', start);
  return deviceId.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

SideChannel::SideChannel() {
  // cupsd gives the backend a socket there; run by hand or by a test, the
  // number is free or some file's, which is never read here.
  struct stat st {};
  if (::fstat(CUPS_SC_FD, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  thread_ = std::thread([this] { serve(); });
}

SideChannel::~SideChannel() {
  stop_ = true;
  published_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SideChannel::publish(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    known_ = true;
    deviceId_ = deviceId;
  }
  published_.notify_all();
}

std::string SideChannel::deviceId(int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  published_.wait_for(lock, std::chrono::milliseconds(waitMs),
                      [this] { return known_ || stop_.load(); });
  return deviceId_;
}

void SideChannel::serve() {
  while (!stop_) {
    pollfd p{CUPS_SC_FD, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready == 0) continue;
    if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) || !(p.revents & POLLIN)) return;
    cups_sc_command_t command = CUPS_SC_CMD_NONE;
    cups_sc_status_t status = CUPS_SC_STATUS_NONE;
    char data[2048];
    int length = sizeof data;
    if (cupsSideChannelRead(&command, &status, data, &length, 1.0) < 0) return;  // cupsd went
    switch (command) {
      case CUPS_SC_CMD_GET_DEVICE_ID: {
        const std::string id = deviceId(kDeviceIdWaitMs);
        if (id.empty()) {
          cupsSideChannelWrite(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
        } else {
          cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, id.data(), int(id.size()), 1.0);
        }
        break;
      }
      case CUPS_SC_CMD_GET_BIDI: {
        const char bidi = CUPS_SC_BIDI_SUPPORTED;
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, &bidi, 1, 1.0);
        break;
      }
      default:
        cupsSideChannelWrite(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
        break;
    }
  }
}

}  // namespace tavik::cups
