/*
 * Packs and unpacks the fixed-size block that carries one vendor control request to the device
 * side and its completion back. encodeRequest fills a block that decodeRequest reads; buildFrame
 * then copies the block's bRequest, wValue and data into the frame the device side handles.
 * encodeCompletion and decodeCompletion use the same first word for the completion status that a
 * request uses for its kind. Every multi-byte field in the block is little-endian.
 */
#include "usb/GadgetProtocol.h"

#include <algorithm>
#include <cstring>

namespace tavik::usb {
namespace {

// Little-endian fields of the block. (To be replaced by the shared byte
// reader and writer once they exist.)
uint32_t load32(const uint8_t* p) {
  // Low byte first: bytes 01 02 03 04 give 0x04030201.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Fails only on a short block or a null out; frameLength is taken as sent and checked later by
// buildFrame.
bool decodeRequest(const std::vector<uint8_t>& block, ControlRequest* out) {
  if (block.size() < kBlockSize || out == nullptr) return false;
  const uint8_t* b = block.data();
  out->kind = load32(b + kStatusOffset);
  out->requestType = b[kRequestTypeOffset];
  out->request = b[kRequestOffset];
  out->value = uint16_t(b[kValueOffset] | b[kValueOffset + 1] << 8);
  out->frameLength = load32(b + kFrameLengthOffset);
  return true;
}

bool buildFrame(const std::vector<uint8_t>& block, const ControlRequest& request,
                std::vector<uint8_t>* frame) {
  // Emptied first, so a refused request leaves the frame empty.
  frame->clear();
  // The driver's length is outside data: never read past the data area.
  if (block.size() < kBlockSize || request.frameLength < kFrameHead ||
      request.frameLength - kFrameHead > kDataSize) {
    return false;
  }
  frame->reserve(request.frameLength);
  // wValue goes high byte first here, unlike in the block: 0x0100 becomes 0x01, 0x00.
  frame->push_back(request.request);
  frame->push_back(uint8_t(request.value >> 8));
  frame->push_back(uint8_t(request.value & 0xFF));
  const uint8_t* data = block.data() + kDataOffset;
  frame->insert(frame->end(), data, data + (request.frameLength - kFrameHead));
  return true;
}

bool encodeRequest(uint8_t requestType, uint8_t request, uint16_t value,
                   const std::vector<uint8_t>& data, std::vector<uint8_t>* block) {
  if (data.size() > kDataSize) return false;
  // Zero-filled, so data bytes past the request's own are zero.
  block->assign(kBlockSize, 0);
  uint8_t* b = block->data();
  store32(b + kStatusOffset, kKindVendor);
  b[kRequestTypeOffset] = requestType;
  b[kRequestOffset] = request;
  b[kValueOffset] = uint8_t(value & 0xFF);
  b[kValueOffset + 1] = uint8_t(value >> 8);
  store32(b + kFrameLengthOffset, uint32_t(kFrameHead + data.size()));
  if (!data.empty()) std::memcpy(b + kDataOffset, data.data(), data.size());
  return true;
}

// A block longer than kBlockSize keeps its bytes. The reply is cut to kReplySize, but length is
// stored as given and may exceed what was copied.
void encodeCompletion(uint32_t status, uint32_t length, const uint8_t* reply, size_t replyLength,
                      std::vector<uint8_t>* block) {
  if (block->size() < kBlockSize) block->resize(kBlockSize, 0);
  uint8_t* b = block->data();
  store32(b + kStatusOffset, status);
  store32(b + kReplyLengthOffset, length);
  if (reply != nullptr && replyLength > 0) {
    std::memcpy(b + kReplyOffset, reply, std::min(replyLength, kReplySize));
  }
}

bool decodeCompletion(const std::vector<uint8_t>& block, uint32_t* status, uint32_t* length) {
  // A notice may come as the status word alone.
  if (block.size() < 4) return false;
  *status = load32(block.data() + kStatusOffset);
  *length = block.size() >= kReplyLengthOffset + 4 ? load32(block.data() + kReplyLengthOffset) : 0;
  return true;
}

}  // namespace tavik::usb
