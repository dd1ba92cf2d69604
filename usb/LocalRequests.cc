#include "usb/LocalRequests.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "config/AdminOps.h"
#include "config/ConfigRecords.h"
#include "config/ConfigStore.h"
#include "config/DeviceInfo.h"
#include "config/ModuleAdmin.h"
#include "config/UserAccounts.h"
#include "platform/UsbGadget.h"
#include "printer/PrinterApi.h"
#include "protocol/UsbLocalRequests.h"
#include "smartcard/CardLink.h"

namespace tavik::usb {
namespace {

using gadget::kFrameHead;

using namespace usb_local;
// Smart-card requests: the encoder at frame byte 3 (a transmit's APDU
// length follows in 4 bytes, then the APDU).
constexpr size_t kEncoderAt = 3;

// The data after the frame head.
const uint8_t* dataOf(const std::vector<uint8_t>& frame) { return frame.data() + kFrameHead; }
size_t dataSize(const std::vector<uint8_t>& frame) {
  return frame.size() > kFrameHead ? frame.size() - kFrameHead : 0;
}

}  // namespace

const LocalRequests::Row LocalRequests::kRows[] = {
    {false, kLogin, "login", &LocalRequests::login},
    {false, kReboot, "reboot", &LocalRequests::reboot},
    {false, kSetNetwork, "set network settings", &LocalRequests::setNetwork},
    {false, kIcPowerOn, "contact card power on", &LocalRequests::icPowerOn},
    {false, kIcPowerOff, "contact card power off", &LocalRequests::icPowerOff},
    {false, kIcTransmit, "contact card transmit", &LocalRequests::icTransmit},
    {false, kRfPowerOn, "contactless card power on", &LocalRequests::rfPowerOn},
    {false, kRfPowerOff, "contactless card power off", &LocalRequests::rfPowerOff},
    {false, kRfTransmit, "contactless card transmit", &LocalRequests::rfTransmit},
    {true, kCheckLogin, "check login", &LocalRequests::checkLogin},
    {true, kVersion, "module version", &LocalRequests::version},
    {true, kReaderInfo, "smart-card reader information", &LocalRequests::readerInfo},
    {true, kEthernet, "Ethernet address", &LocalRequests::ethernet},
    {true, kNetwork, "network settings", &LocalRequests::getNetwork},
};

LocalRequests::LocalRequests(ConfigStore& config, PrinterApi* api, Clock& clock)
    : config_(config),
      api_(api),
      moduleReboot_([] { ModuleAdmin::scheduleReboot(); }),
      ethernetText_([] { return ethernetAddress(); }),
      card_(std::make_unique<CardLink>(clock)) {}

// The link's own destructor powers off a card still powered.
LocalRequests::~LocalRequests() = default;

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
  return admin.checkAdministrator(wuid_, wupw_) == 0;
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
  AdminOps admin(config_);
  ResultCode r = admin.setSystemConfig(wuid_, wupw_, record);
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
  ModuleAdmin module(config_);
  std::string kernel, rootfs;
  if (module.getVersions(wuid_, wupw_, &kernel, &rootfs) != rc::kSuccess) return -1;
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
  AdminOps admin(config_);
  SystemConfig record{};
  ResultCode r = admin.getSystemConfig(wuid_, wupw_, &record);
  if (r != 0 || a.replyCapacity < sizeof record) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  a.reply->assign(bytes, bytes + sizeof record);
  return 0;
}

int LocalRequests::readerInfo(const Args& a) {
  if (api_ == nullptr || a.replyCapacity < card::kOptionsSize) return -1;
  a.reply->assign(card::kOptionsSize, 0);
  return card_->readerOptions(*api_, a.reply->data()) == rc::kSuccess ? 0 : -1;
}

int LocalRequests::icPowerOn(const Args& a) { return cardPowerOn(a, false); }
int LocalRequests::icPowerOff(const Args& a) { return cardPowerOff(a, false); }
int LocalRequests::icTransmit(const Args& a) { return cardTransmit(a, false); }
int LocalRequests::rfPowerOn(const Args& a) { return cardPowerOn(a, true); }
int LocalRequests::rfPowerOff(const Args& a) { return cardPowerOff(a, true); }
int LocalRequests::rfTransmit(const Args& a) { return cardTransmit(a, true); }

int LocalRequests::keepCardResult(ResultCode result, std::vector<uint8_t> answer) {
  cardResult_ = static_cast<int32_t>(result);
  cardAnswer_ = std::move(answer);
  // The codes of failures are negative as 32-bit results: the PC's
  // transfer fails with them.
  return cardResult_;
}

int LocalRequests::cardPowerOn(const Args& a, bool contactless) {
  if (a.frame.size() <= kEncoderAt) return keepCardResult(-1, {});
  const card::Selector selector = card::selectorFromWire(a.frame[kEncoderAt]);
  std::vector<uint8_t> atr(kMaxCardAnswer);
  int length = 0;
  ResultCode r = contactless ? card_->rfPowerOn(selector, atr.data(), &length)
                             : card_->icPowerOn(selector, atr.data(), &length);
  atr.resize(r == rc::kSuccess && length > 0 ? std::min<size_t>(size_t(length), atr.size()) : 0);
  return keepCardResult(r, std::move(atr));
}

int LocalRequests::cardPowerOff(const Args& a, bool contactless) {
  if (a.frame.size() <= kEncoderAt) return keepCardResult(-1, {});
  return keepCardResult(contactless ? card_->rfPowerOff() : card_->icPowerOff(), {});
}

int LocalRequests::cardTransmit(const Args& a, bool contactless) {
  // The encoder, the APDU's length and the whole APDU must be there; a
  // length beyond the data is refused, not read past the request.
  ByteReader in(a.frame.data(), a.frame.size());
  uint8_t selector = 0;
  uint32_t n = 0;
  const uint8_t* apdu = nullptr;
  if (!in.skip(kEncoderAt) || !in.readU8(&selector) || !in.readU32(&n) ||
      !in.readBytes(n, &apdu)) {
    return keepCardResult(-1, {});
  }
  std::vector<uint8_t> answer(kMaxCardAnswer);
  int length = int(answer.size());
  ResultCode r = contactless
                     ? card_->rfTransmit(card::selectorFromWire(selector), apdu, int(n),
                                         answer.data(), &length)
                     : card_->icTransmit(card::selectorFromWire(selector), apdu, int(n),
                                         answer.data(), &length);
  answer.resize(r == rc::kSuccess && length > 0 ? std::min<size_t>(size_t(length), answer.size())
                                                : 0);
  return keepCardResult(r, std::move(answer));
}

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
