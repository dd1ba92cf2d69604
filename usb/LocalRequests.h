// The requests the module answers itself on its USB device port: vendor
// requests with bRequest 0xF0, selected by wValue and direction (their
// values in protocol/UsbLocalRequests.h). Internal
// to usb/ (used by USBDevice under its bridge lock; tests use it directly).
//
// Host-to-device: 0x0000 login, 0x0001 reboot (always fails, yet reboots
// the printer and, for the administrator, schedules the module's reboot),
// 0x0200 set network settings (16-byte SystemConfig), and the smart-card
// requests 0x1000/0x1100 power on, 0x1001/0x1101 power off, 0x1002/0x1102
// transmit (contact/contactless; data byte 0 the encoder, for transmit
// then the APDU's length, 4 bytes little-endian, and the APDU), whose
// result and answer are kept for the query below.
// Device-to-host: 0x0000 check login (1 byte), 0x0100 module version
// ("kernel rootfs"), 0x0101 the 516-byte reader-options record, 0x0102
// Ethernet address and 0x0200 network settings (administrator only), any
// other wValue the result of the last smart-card request (4 bytes) and its
// answer.
//
// One table row per request. The smart-card requests use the bridge's own
// card link: at most one card powered, released with the object.
//
// The login is the USB side's: one PC's login serves every later request
// until it is replaced. Not thread-safe: the caller serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "printer/PrinterPort.h"
#include "protocol/UsbLocalRequests.h"

namespace tavik {
class CardLink;
class ConfigStore;
class PrinterApi;
}  // namespace tavik

namespace tavik::usb {

class LocalRequests {
 public:
  static constexpr uint8_t kRequest = usb_local::kRequest;  // bRequest of local requests
  static constexpr size_t kMaxLoginText = 63;  // per name and password
  static constexpr size_t kMaxCardAnswer = 8192;

  // Borrows the store, the printer (null: no printer reboot and no reader
  // options) and the clock the card link's retries sleep on.
  LocalRequests(ConfigStore& config, PrinterApi* api, Clock& clock = Clock::system());
  ~LocalRequests();
  LocalRequests(const LocalRequests&) = delete;
  LocalRequests& operator=(const LocalRequests&) = delete;

  // The module's reboot (default: ModuleAdmin's reboot script in 3 s) and
  // its Ethernet address text (default: DeviceInfo's of eth0); tests
  // replace them.
  void setModuleReboot(std::function<void()> reboot) { moduleReboot_ = std::move(reboot); }
  void setEthernetText(std::function<std::string()> text) { ethernetText_ = std::move(text); }

  // Answers one request. `frame` is the whole frame: bRequest, wValue high,
  // wValue low, then the data. Device-to-host answers go to *reply (at most
  // `replyCapacity` bytes). Returns 0 or more on success, -1 on failure.
  int handle(bool deviceToHost, uint16_t value, const std::vector<uint8_t>& frame,
             size_t replyCapacity, std::vector<uint8_t>* reply);

  // The stored login (8-bit texts).
  const std::string& loginName() const { return wuid_; }
  const std::string& loginPassword() const { return wupw_; }

 private:
  struct Args {
    const std::vector<uint8_t>& frame;
    size_t replyCapacity;
    std::vector<uint8_t>* reply;
  };
  using Handler = int (LocalRequests::*)(const Args&);
  struct Row {
    bool deviceToHost;
    uint16_t value;
    const char* name;
    Handler handler;
  };
  static const Row kRows[];

  int login(const Args& a);
  int reboot(const Args& a);
  int setNetwork(const Args& a);
  int checkLogin(const Args& a);
  int version(const Args& a);
  int ethernet(const Args& a);
  int getNetwork(const Args& a);
  int readerInfo(const Args& a);
  int icPowerOn(const Args& a);
  int icPowerOff(const Args& a);
  int icTransmit(const Args& a);
  int rfPowerOn(const Args& a);
  int rfPowerOff(const Args& a);
  int rfTransmit(const Args& a);
  int cardPowerOn(const Args& a, bool contactless);
  int cardPowerOff(const Args& a, bool contactless);
  int cardTransmit(const Args& a, bool contactless);
  // Keeps a smart-card request's result and answer; returns the result.
  int keepCardResult(ResultCode result, std::vector<uint8_t> answer);
  int lastCardResult(const Args& a);
  int unknown(const Args& a);

  bool administrator();

  ConfigStore& config_;
  PrinterApi* api_;
  std::function<void()> moduleReboot_;
  std::function<std::string()> ethernetText_;
  std::string wuid_;  // user name of the stored login
  std::string wupw_;  // its password
  std::unique_ptr<CardLink> card_;   // the bridge's own link to the encoders
  int32_t cardResult_ = 0;           // result of the last smart-card request
  std::vector<uint8_t> cardAnswer_;  // and its answer
};

}  // namespace tavik::usb
