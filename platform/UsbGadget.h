// The interface of the module's USB gadget driver g_usbtavik on
// /dev/usbtavik: its two ioctl requests, the request block they carry, the
// completion statuses and the two notices. Public face of platform/ for the
// USB bridge, the gadget simulator and the PC-side tool, which must agree
// on every byte.
//
// Request block (little-endian):
//   0     4     on delivery the kind (1 = vendor control request); on
//               completion the status (4 success, 0x10000000 failure) or a
//               notice (0x80000001 opened, 0x80000000 closing)
//   4     1     bmRequestType; bit 7 set = device-to-host (a reply is expected)
//   5     1     bRequest
//   6     2     wValue
//   8     4     frame length n: 3 head bytes (bRequest, wValue high, wValue
//               low) followed by n - 3 bytes of the data area
//   12    4     on completion: reply bytes (device-to-host) or bytes taken
//   16    8192  data area (data stage of a host-to-device request)
//   8208  4096  reply data of a device-to-host request
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik::gadget {

constexpr const char* kGadgetNode = "/dev/usbtavik";
constexpr const char* kGadgetModule = "g_usbtavik";
constexpr const char* kGadgetModuleFile = "/etc/drivers/g_usbtavik.ko";

constexpr unsigned long kGetRequest = 0x80016721;       // fetch the pending request
constexpr unsigned long kCompleteRequest = 0xC0016722;  // completion or notice

constexpr uint32_t kKindVendor = 1;
constexpr uint32_t kStatusSuccess = 4;
constexpr uint32_t kStatusFailure = 0x10000000;
constexpr uint32_t kNoticeOpened = 0x80000001;
constexpr uint32_t kNoticeClosing = 0x80000000;

constexpr uint8_t kDirDeviceToHost = 0x80;  // bit 7 of bmRequestType
constexpr size_t kFrameHead = 3;

constexpr size_t kStatusOffset = 0;
constexpr size_t kRequestTypeOffset = 4;
constexpr size_t kRequestOffset = 5;
constexpr size_t kValueOffset = 6;
constexpr size_t kFrameLengthOffset = 8;
constexpr size_t kReplyLengthOffset = 12;
constexpr size_t kDataOffset = 16;
constexpr size_t kDataSize = 8192;
constexpr size_t kReplyOffset = kDataOffset + kDataSize;  // 8208
constexpr size_t kReplySize = 4096;
constexpr size_t kBlockSize = kReplyOffset + kReplySize;  // 12304

// One control request as the driver delivers it.
struct ControlRequest {
  uint32_t kind = 0;
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint32_t frameLength = 0;

  bool deviceToHost() const { return (requestType & kDirDeviceToHost) != 0; }
};

// Reads the delivered fields of a block of at least kBlockSize bytes; false
// for a shorter block.
bool decodeRequest(const std::vector<uint8_t>& block, ControlRequest* out);

// The frame a request stands for: bRequest, wValue high, wValue low, then
// frameLength - 3 bytes of the data area. False (frame empty) when the
// length is below 3 or would reach past the data area.
bool buildFrame(const std::vector<uint8_t>& block, const ControlRequest& request,
                std::vector<uint8_t>* frame);

// Fills a block as the driver delivers a request (the simulator's side):
// kind 1, the setup fields, n = 3 + data bytes, the data in the data area.
// False when the data does not fit the data area.
bool encodeRequest(uint8_t requestType, uint8_t request, uint16_t value,
                   const std::vector<uint8_t>& data, std::vector<uint8_t>* block);

// Fills a completion: the status word, the length at offset 12 and (for a
// device-to-host reply) up to kReplySize reply bytes at offset 8208. A
// notice is a completion with only its status word.
void encodeCompletion(uint32_t status, uint32_t length, const uint8_t* reply, size_t replyLength,
                      std::vector<uint8_t>* block);

// What a completion says (the simulator's side). False for a short block.
bool decodeCompletion(const std::vector<uint8_t>& block, uint32_t* status, uint32_t* length);

}  // namespace tavik::gadget
