// PrinterApi: card transport, the contact station and cleaning.
#include "printer/PrinterApi.h"

#include <algorithm>

namespace tavik {

namespace {

// One row of the move table: action code, its parameter byte, the status-B fault bits to watch and
// the result code reported for them.
struct Position {
  uint8_t code;
  uint8_t parameter;
  uint32_t maskB;
  ResultCode fault;
};

// Move targets 0 to 6; 6 is a move from the in sensor by -62.
constexpr Position kPositions[7] = {
    {0x05, 0x00, status_b::kToPrintFault, rc::kErrMoveToPrint},
    {0x06, 0x00, status_b::kToMagneticFault, rc::kErrMoveToMagnetic},
    {0x07, 0x00, status_b::kToContactFault, rc::kErrMoveToContact},
    {0x08, 0x00, status_b::kToContactlessFault, rc::kErrMoveToContactless},
    {0x09, 0x00, status_b::kToFlipperFault, rc::kErrMoveToFlipper},
    {0x0A, 0x00, status_b::kToDeviceFault, rc::kErrMoveToDevice},
    {0x14, static_cast<uint8_t>(-62), status_b::kToContactlessFault, rc::kErrMoveFromInSensor},
};

// Rotation watches both flip faults plus the flipper and device move faults, all reported with the
// one code below.
constexpr uint32_t kRotateMask = status_b::kFlipTopFault | status_b::kFlipBottomFault |
                                 status_b::kToFlipperFault | status_b::kToDeviceFault;
// The printer reports rotation faults with this code.
constexpr ResultCode kRotateFault = rc::kErrPacketSequence;

// Clamps to ±127, then stores the two's-complement byte: -62 gives 0xC2, 200 gives 0x7F, -300
// gives -127 = 0x81.
uint8_t distanceByte(int distance) {
  int clamped = std::clamp(distance, -127, 127);
  return static_cast<uint8_t>(static_cast<int8_t>(clamped));
}

}  // namespace

// Shared pattern for transport commands: prepare, send the three-byte action frame, then
// waitMotion with the fault bits and result code. A failure in either earlier step returns before
// anything moves.
ResultCode PrinterApi::action(uint8_t code, uint8_t parameter, uint32_t maskB,
                              ResultCode faultCode) {
  ResultCode r = prepare();
  if (r != rc::kSuccess) return r;
  r = send({frame::kAction, code, parameter});
  if (r != rc::kSuccess) return r;
  return waitMotion(0, maskB, faultCode);
}

ResultCode PrinterApi::cardIn() {
  ResultCode r = prepare();
  if (r != rc::kSuccess) return r;
  PrinterStatus st;
  r = getStatus(&st);
  if (r != rc::kSuccess) return r;
  // A card already inside is refused with kErrCardInside before the feed frame is sent.
  if ((st.a & status_a::kCardInside) != 0) return rc::kErrCardInside;
  r = send({frame::kAction, frame::kCardIn, 0x00});
  if (r != rc::kSuccess) return r;
  return waitMotion(0, status_b::kCardInFault, rc::kErrCardIn);
}

ResultCode PrinterApi::cardOut() { return action(0x02, 0x00, status_b::kEjectFault, rc::kErrCardOut); }

// Best effort: a failed status read or a failed eject is ignored, and cardOut runs only when a
// card is reported inside.
void PrinterApi::ejectCardLeftInside() {
  PrinterStatus status;
  if (getStatus(&status) == rc::kSuccess && (status.a & status_a::kCardInside) != 0) cardOut();
}

ResultCode PrinterApi::cardOutBack() {
  return action(0x03, 0x00, status_b::kEjectBackFault, rc::kErrCardOutBack);
}

ResultCode PrinterApi::move(int position) {
  // prepare still runs for out-of-range positions, so its error, if any, wins over
  // kErrInvalidParameter.
  if (position < 0 || position > 6) {
    ResultCode r = prepare();
    if (r != rc::kSuccess) return r;
    return rc::kErrInvalidParameter;
  }
  // Row 6 sends the same frame as moveFromIn(-62).
  const Position& p = kPositions[position];
  return action(p.code, p.parameter, p.maskB, p.fault);
}

ResultCode PrinterApi::moveFromIn(int distance) {
  return action(0x14, distanceByte(distance), status_b::kToContactlessFault,
                rc::kErrMoveFromInSensor);
}

ResultCode PrinterApi::moveFromOut(int distance) {
  return action(0x15, distanceByte(distance), status_b::kToContactFault,
                rc::kErrMoveFromOutSensor);
}

ResultCode PrinterApi::rotate() { return action(0x1C, 0x00, kRotateMask, kRotateFault); }

ResultCode PrinterApi::rotate180(int direction) {
  // Direction 1 selects 0x1A; every other value selects 0x1B.
  return action(direction == 1 ? 0x1A : 0x1B, 0x00, kRotateMask, kRotateFault);
}

// The printer's codes for the contact station are the other way round from
// their texts; clients know them by number.
ResultCode PrinterApi::icContact() {
  return action(0x12, 0x00, status_b::kContactFault, rc::kErrDiscontactSmartCard);
}

ResultCode PrinterApi::icDiscontact() {
  return action(0x13, 0x00, status_b::kDiscontactFault, rc::kErrContactSmartCard);
}

// Unlike action, no motion wait follows: success means the frame was sent and 500 ms passed.
ResultCode PrinterApi::doCleaning() {
  ResultCode r = prepare();
  if (r != rc::kSuccess) return r;
  r = send({frame::kAction, frame::kCleaning, 0x00});
  if (r != rc::kSuccess) return r;
  sleepMs(500);
  return rc::kSuccess;
}

}  // namespace tavik
