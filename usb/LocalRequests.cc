#include "usb/LocalRequests.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "config/AdminOps.h"
#include "config/ConfigRecords.h"
#include "config/ConfigStore.h"
#include "config/DeviceInfo.h"
#include "config/ModuleAdmin.h"
#include "config/UserAccounts.h"
#include "printer/PrinterApi.h"
#include "platform/UsbGadget.h"

namespace tavik::usb {
namespace {

using gadget::kFrameHead;

constexpr uint16_t kLogin = 0x0000;         // host-to-device
constexpr uint16_t kReboot = 0x0001;        // host-to-device
constexpr uint16_t kCheckLogin = 0x0000;    // device-to-host
constexpr uint16_t kVersion = 0x0100;       // device-to-host
constexpr uint16_t kReaderInfo = 0x0101;    // device-to-host
constexpr uint16_t kEthernet = 0x0102;      // device-to-host
constexpr uint16_t kNetwork = 0x0200;       // both directions
constexpr size_t kResultBytes = 4;

// The data after the frame head.
const uint8_t* dataOf(const std::vector<uint8_t>& frame) { return frame.data() + kFrameHead; }
size_t dataSize(const std::vector<uint8_t>& frame) {
  return frame.size() > kFrameHead ? frame.size() - kFrameHead : 0;
}

// The 16-bit text the administrator operations take, with its zero unit.
std::vector<uint16_t> units(const std::string& text) {
  std::vector<uint16_t> out(text.begin(), text.end());
  for (uint16_t& u : out) u &= 0xFF;
  out.push_back(0);
  return out;
}

WideText wide(const std::vector<uint16_t>& text) { return WideText{text.data(), text.size()}; }

}  // namespace

const LocalRequests::Row LocalRequests::kRows[] = {
    {false, kLogin, "login", &LocalRequests::login},
    {false, kReboot, "reboot", &LocalRequests::reboot},
    {false, kNetwork, "set network settings", &LocalRequests::setNetwork},
    {true, kCheckLogin, "check login", &LocalRequests::checkLogin},
    {true, kVersion, "module version", &LocalRequests::version},
    // Needs the smart-card bridge: not in this build, so it fails instead of
    // answering with a stored result.
    {true, kReaderInfo, "smart-card reader information", &LocalRequests::notAvailable},
    {true, kEthernet, "Ethernet address", &LocalRequests::ethernet},
    {true, kNetwork, "network settings", &LocalRequests::getNetwork},
};

LocalRequests::LocalRequests(ConfigStore& config, PrinterApi* api)
    : config_(config),
      api_(api),
      moduleReboot_([] { ModuleAdmin::scheduleReboot(); }),
      ethernetText_([] { return ethernetAddress(); }) {}

int LocalRequests::handle(bool deviceToHost, uint16_t value, const std::vector<uint8_t>& frame,
                          size_t replyCapacity, std::vector<uint8_t>* reply) {
  if (reply != nullptr) reply->clear();
  if (frame.size() < kFrameHead || reply == nullptr) return -1;
  Args args{frame, replyCapacity, reply};
  for (const Row& row : kRows) {
    if (row.deviceToHost == deviceToHost && row.value == value) return (this->*row.handler)(args);
  }
  return deviceToHost ? lastCardResult(args) : unknown(args);
}

int LocalRequests::login(const Args& a) {
  // "name password": the name ends at the first blank, the password at a
  // zero unit or at the end of the data. Units are reduced to their low byte.
  std::u16string units;
  readWireText(dataOf(a.frame), dataSize(a.frame), &units);
  size_t blank = units.find(u' ');
  std::string name = narrowText(std::u16string_view(units).substr(0, blank));
  std::string password =
      blank == std::u16string::npos ? "" : narrowText(std::u16string_view(units).substr(blank + 1));
  // Longer texts do not fit the stored login: refused, and the old login is
  // forgotten so that nothing runs under it by mistake.
  if (name.size() > kMaxLoginText || password.size() > kMaxLoginText) {
    wuid_.clear();
    wupw_.clear();
    return -1;
  }
  wuid_ = name;
  wupw_ = password;
  return 0;
}

bool LocalRequests::administrator() {
  AdminOps admin(config_);
  return admin.checkAdministrator(wuid_.c_str(), wupw_.c_str()) == 0;
}

int LocalRequests::reboot(const Args&) {
  if (api_ != nullptr) api_->reboot();
  if (administrator() && moduleReboot_) moduleReboot_();
  // The PC's transfer always fails: the module goes away under it.
  return -1;
}

int LocalRequests::setNetwork(const Args& a) {
  // A shorter request does not hold a whole record: nothing is written.
  if (dataSize(a.frame) < sizeof(SystemConfig)) return -1;
  SystemConfig record;
  std::memcpy(&record, dataOf(a.frame), sizeof record);
  std::vector<uint16_t> name = units(wuid_), password = units(wupw_);
  AdminOps admin(config_);
  ResultCode r = admin.setSystemConfig(wide(name), wide(password), record);
  return r == 0 ? 0 : -1;
}

int LocalRequests::checkLogin(const Args& a) {
  if (a.replyCapacity < 1) return -1;
  UserAccounts accounts(config_);
  a.reply->push_back(accounts.verify(wuid_.c_str(), wupw_.c_str()) == AccountResult::kOk ? 1 : 0);
  return 0;
}

int LocalRequests::version(const Args& a) {
  // The administrator check is the operation's own.
  std::vector<uint16_t> name = units(wuid_), password = units(wupw_);
  ModuleAdmin module(config_);
  std::string kernel, rootfs;
  if (module.getVersions(wide(name), wide(password), &kernel, &rootfs) != rc::kSuccess) return -1;
  std::vector<uint8_t> text = encodeWireText(kernel + " " + rootfs);
  if (text.size() > a.replyCapacity) return -1;
  *a.reply = std::move(text);
  return 0;
}

int LocalRequests::ethernet(const Args& a) {
  if (!administrator()) return -1;
  std::vector<uint8_t> text = encodeWireText(ethernetText_ ? ethernetText_() : std::string());
  if (text.size() > a.replyCapacity) return -1;
  *a.reply = std::move(text);
  return 0;
}

int LocalRequests::getNetwork(const Args& a) {
  std::vector<uint16_t> name = units(wuid_), password = units(wupw_);
  AdminOps admin(config_);
  SystemConfig record{};
  ResultCode r = admin.getSystemConfig(wide(name), wide(password), &record);
  if (r != 0 || a.replyCapacity < sizeof record) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  a.reply->assign(bytes, bytes + sizeof record);
  return 0;
}

int LocalRequests::notAvailable(const Args&) { return -1; }

int LocalRequests::lastCardResult(const Args& a) {
  if (a.replyCapacity < kResultBytes) return -1;
  ByteWriter(a.reply).putU32(static_cast<uint32_t>(cardResult_));
  // The answer follows only when the whole of it fits behind the result.
  if (cardAnswer_.size() < kMaxCardAnswer &&
      cardAnswer_.size() + kResultBytes <= a.replyCapacity) {
    a.reply->insert(a.reply->end(), cardAnswer_.begin(), cardAnswer_.end());
  }
  return 0;
}

int LocalRequests::unknown(const Args&) { return -1; }

}  // namespace tavik::usb
