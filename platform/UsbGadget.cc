/*
 * Converts between the fixed-size control block exchanged with the USB gadget driver and the parts
 * of a control request. decodeRequest reads a block's header fields into a ControlRequest.
 * buildFrame then turns that block into a frame: the request byte, the value high byte then low
 * byte, and the data. encodeRequest builds the same kind of block from parts, while
 * encodeCompletion and decodeCompletion write and read the status and reply length at fixed
 * offsets.
 */
#include "platform/UsbGadget.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace tavik::gadget {

bool decodeRequest(const std::vector<uint8_t>& block, ControlRequest* out) {
  // A short block or a null out is refused, and out is left unchanged.
  if (block.size() < kBlockSize || out == nullptr) return false;
  const uint8_t* b = block.data();
  out->kind = loadU32(b + kStatusOffset);
  out->requestType = b[kRequestTypeOffset];
  out->request = b[kRequestOffset];
  out->value = loadU16(b + kValueOffset);
  out->frameLength = loadU32(b + kFrameLengthOffset);
  return true;
}

bool buildFrame(const std::vector<uint8_t>& block, const ControlRequest& request,
                std::vector<uint8_t>* frame) {
  frame->clear();
  // The driver's length is outside data: never read past the data area.
  if (block.size() < kBlockSize || request.frameLength < kFrameHead ||
      request.frameLength - kFrameHead > kDataSize) {
    // A frameLength below kFrameHead is refused before the subtraction, so frameLength -
    // kFrameHead cannot wrap.
    return false;
  }
  frame->reserve(request.frameLength);
  frame->push_back(request.request);
  // The value goes high byte first: 0x1234 becomes 0x12, 0x34.
  frame->push_back(uint8_t(request.value >> 8));
  frame->push_back(uint8_t(request.value & 0xFF));
  const uint8_t* data = block.data() + kDataOffset;
  frame->insert(frame->end(), data, data + (request.frameLength - kFrameHead));
  return true;
}

bool encodeRequest(uint8_t requestType, uint8_t request, uint16_t value,
                   const std::vector<uint8_t>& data, std::vector<uint8_t>* block) {
  if (data.size() > kDataSize) return false;
  // The whole block is zeroed, so unused data and reply bytes read back as zero.
  block->assign(kBlockSize, 0);
  uint8_t* b = block->data();
  storeU32(b + kStatusOffset, kKindVendor);
  b[kRequestTypeOffset] = requestType;
  b[kRequestOffset] = request;
  storeU16(b + kValueOffset, value);
  // The stored length includes the frame head: 5 data bytes give kFrameHead + 5, which is what
  // buildFrame subtracts again.
  storeU32(b + kFrameLengthOffset, uint32_t(kFrameHead + data.size()));
  if (!data.empty()) std::memcpy(b + kDataOffset, data.data(), data.size());
  return true;
}

void encodeCompletion(uint32_t status, uint32_t length, const uint8_t* reply, size_t replyLength,
                      std::vector<uint8_t>* block) {
  // The block is only ever grown; a larger block keeps its size, and every byte outside the
  // written fields is left as it was.
  if (block->size() < kBlockSize) block->resize(kBlockSize, 0);
  uint8_t* b = block->data();
  storeU32(b + kStatusOffset, status);
  storeU32(b + kReplyLengthOffset, length);
  if (reply != nullptr && replyLength > 0) {
    // The reply is cut to kReplySize, while length is stored as given, independent of replyLength.
    std::memcpy(b + kReplyOffset, reply, std::min(replyLength, kReplySize));
  }
}

// A block of fewer than 4 bytes is refused. A block too short to hold the reply length yields a
// length of 0 with the status still read.
bool decodeCompletion(const std::vector<uint8_t>& block, uint32_t* status, uint32_t* length) {
  // A notice may come as the status word alone.
  if (block.size() < 4) return false;
  *status = loadU32(block.data() + kStatusOffset);
  *length = block.size() >= kReplyLengthOffset + 4 ? loadU32(block.data() + kReplyLengthOffset) : 0;
  return true;
}

}  // namespace tavik::gadget
