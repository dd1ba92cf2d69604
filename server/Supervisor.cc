#include "server/Supervisor.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/KnownPorts.h"
#include "base/Logger.h"
#include "base/Service.h"
#include "config/ConfigRecords.h"
#include "config/ConfigStore.h"
#include "config/DeviceInfo.h"
#include "platform/Shell.h"

namespace tavik {
namespace {

const char* onOff(int32_t flag) { return flag != 0 ? "ON" : "OFF"; }

}  // namespace

Supervisor::Supervisor(Logger& logger, ConfigStore& config, PrinterPort* port,
                       std::vector<ServiceRow> services, Clock& clock)
    : logger_(logger),
      config_(config),
      port_(port),
      services_(std::move(services)),
      clock_(clock) {}

bool Supervisor::consoleRequested(int argc, const char* const* argv) {
  return argc == 2 && argv != nullptr && argv[1] != nullptr && std::strcmp(argv[1], "-c") == 0;
}

int Supervisor::run(int argc, const char* const* argv) {
  configure(argc, argv);
  startServices();
  supervise();
  stop();
  return 0;
}

void Supervisor::configure(int argc, const char* const* argv) {
  // A missing record is created with its defaults; a damaged one still
  // leaves a usable copy, so the program runs in any case.
  config_.load();
  const ServiceConfig& service = config_.service();
  logger_.setThreshold(service.log_level);
  if (consoleRequested(argc, argv)) logger_.setConsoleMode();
  logger_.log(LogLevel::kStartStop,
              "TavikServer(%s) Started USB_SPOOL:%s  NET_SPOOL:%s  NET_SDK: %s(%s,%s)",
              kProtocolName, onOff(service.usb_spool), onOff(service.net_spool),
              onOff(service.net_sdk), service.sdk_ssl != 0 ? "SSL" : "TCP",
              service.sdk_auth != 0 ? "AUTH" : "NO AUTH");
}

void Supervisor::loadModuleKey() {
  // The key names the module by its Ethernet address. Without a key the
  // TLS ports still offer the anonymous suite, exactly as before keys.
  std::string detail;
  switch (config_.loadModuleKey(ethernetAddress(), &detail)) {
    case ConfigStore::KeyLoad::kLoaded:
      logger_.log(LogLevel::kStartStop, "Module key %s", detail.c_str());
      break;
    case ConfigStore::KeyLoad::kMade:
      logger_.log(LogLevel::kStartStop, "Module key made: %s", detail.c_str());
      break;
    case ConfigStore::KeyLoad::kReplaced:
      logger_.log(LogLevel::kError, "Module key file damaged (%s)", detail.c_str());
      break;
    case ConfigStore::KeyLoad::kFailed:
      logger_.log(LogLevel::kError, "Module key unavailable (%s): TLS ports offer the anonymous suite only",
                  detail.c_str());
      break;
  }
}

bool Supervisor::storedPort(const ServiceRow& row, const char** field, int32_t* value) const {
  switch (row.enabledBy) {
    case ServiceSwitch::kNetSpool:
      *field = "spool_port";
      *value = config_.service().spool_port;
      return true;
    case ServiceSwitch::kNetSdk:
      *field = "sdk_port";
      *value = config_.service().sdk_port;
      return true;
    case ServiceSwitch::kOcp:
      *field = "port";
      *value = config_.ocp().port;
      return true;
    case ServiceSwitch::kAlways:    // the admin port is fixed
    case ServiceSwitch::kUsbSpool:  // the USB bridge has no port
      return false;
  }
  return false;
}

bool Supervisor::runs(const ServiceRow& row) const {
  if (!enabled(row)) return false;
  const char* field = nullptr;
  int32_t port = 0;
  return !storedPort(row, &field, &port) || inRange(FieldRange::kPort, port);
}

bool Supervisor::enabled(const ServiceRow& row) const {
  switch (row.enabledBy) {
    case ServiceSwitch::kAlways: return true;
    case ServiceSwitch::kUsbSpool: return config_.service().usb_spool != 0;
    case ServiceSwitch::kNetSpool: return config_.service().net_spool != 0;
    case ServiceSwitch::kNetSdk: return config_.service().net_sdk != 0;
    case ServiceSwitch::kOcp: return config_.ocp().enabled != 0;
  }
  return false;
}

void Supervisor::startServices() {
  if (loadsModuleKey_) loadModuleKey();
  // Start results are not looked at: a service that did not come up is not
  // running when the loop first looks.
  for (const ServiceRow& row : services_) {
    if (row.service == nullptr || port_ == nullptr || !enabled(row)) continue;
    // A record written by an older tool may hold a port the socket layer
    // would cut to 16 bits or take as "any free port": that service stays
    // off, and unwatched, while the others run.
    const char* field = nullptr;
    int32_t port = 0;
    if (!runs(row) && storedPort(row, &field, &port)) {
      logger_.log(LogLevel::kError, "%s not started: %s", row.name, rangeFault(field, port).c_str());
      continue;
    }
    row.service->start(*port_, logger_, config_);
  }

  if (gpio_.open("/dev/gpio", O_RDWR) == 0) gpio_.ioctl(kGpioInit);
}

bool Supervisor::watchedServicesRunning() const {
  // A service this firmware build does not include (a row without an
  // object) cannot stop: it is not watched, so an enabled setting for it
  // does not end the program. With nothing watched running (a build without
  // the network services) there is nothing to supervise.
  bool watching = false;
  for (const ServiceRow& row : services_) {
    if (!row.watched || row.service == nullptr || !runs(row)) continue;
    if (!row.service->isRunning()) return false;
    watching = true;
  }
  return watching;
}

void Supervisor::supervise() {
  while (watchedServicesRunning()) {
    // Wraps instead of overflowing after years of uptime.
    int32_t tick = ticks() == std::numeric_limits<int32_t>::max() ? 0 : ticks() + 1;
    ticks_.store(tick, std::memory_order_relaxed);
    clock_.sleepMs(int(kTick.count()));
    if (tick % kLedTicks == 0) blinkLed();
    watchButton();
  }
}

void Supervisor::blinkLed() {
  if (!gpio_.isOpen()) return;
  gpio_.ioctl(ledPhase_ == 0 ? kGpioLedA : kGpioLedB);
  ledPhase_ = 1 - ledPhase_;
}

void Supervisor::watchButton() {
  // Without the driver the read fails (non-zero) and never counts as held.
  if (gpio_.ioctl(kGpioButton) != 0) {
    buttonHeldTicks_ = 0;
    return;
  }
  // The count is not cleared after a reset: while the button stays held the
  // reset is issued again every tick until the reboot ends the process.
  if (buttonHeldTicks_ <= kResetHoldTicks) ++buttonHeldTicks_;
  if (buttonHeldTicks_ > kResetHoldTicks) factoryReset();
}

void Supervisor::factoryReset() {
  platform::runCommand("/bin/rm -r -f /flash/tavik_*");
  platform::runCommand("/sbin/reboot");
}

void Supervisor::stop() {
  gpio_.close();
  // Every row is stopped, started or not: stopping a service that never
  // ran does nothing.
  std::vector<ServiceRow> order = services_;
  std::stable_sort(order.begin(), order.end(), [](const ServiceRow& a, const ServiceRow& b) {
    return a.stopStep < b.stopStep;
  });
  for (const ServiceRow& row : order) {
    if (row.service != nullptr) row.service->stop();
  }
  if (closePrinter_) closePrinter_();
  logger_.log(LogLevel::kStartStop, "TavikServer Terminated\n");
}

}  // namespace tavik
