// Result codes: one 32-bit space shared by the printer link, the encoders,
// the configuration store, the network protocol and the PC tools. A code
// travels unchanged in TVNP replies. Public face of base/: the constants and
// the table of their texts.
#pragma once

#include <cstdint>
#include <span>

namespace tavik {

using ResultCode = uint32_t;

// The one list of codes. CODE(name, code, text) is a code with its own
// name and text; ALSO(code, name) is a further code that the printer's
// contactless encoder reports with the text of `name`. The order is the
// order of the text table: the first match wins.
#define TAVIK_RESULT_CODES(CODE, ALSO) \
  CODE(kSuccess, 0x00000000, "Success") \
  CODE(kFail, 0xFFFFFFFF, "Fail") \
  CODE(kErrFindDevice, 0x80000000, "Error on finding device") \
  CODE(kErrDeviceIndex, 0x80000001, "Invalid device index") \
  CODE(kErrBufferPointer, 0x80000002, "Invalid buffer pointer") \
  CODE(kErrNoDevice, 0x80000003, "Device is not exist") \
  CODE(kErrInvalidParameter, 0x80000004, "Invalid parameter") \
  CODE(kErrOpenDevice, 0x80000005, "Error on opening device") \
  CODE(kErrCommunication, 0x80000006, "Error on communication with device") \
  CODE(kErrFindDriver, 0x80000007, "Error on finding driver") \
  CODE(kErrInvalidHandle, 0x80000008, "Invalid handle") \
  CODE(kErrCardInside, 0x80000009, "There is a card inside printer") \
  CODE(kErrNoCardInside, 0x8000000A, "There is no card inside printer") \
  CODE(kErrHopperEmpty, 0x8000000B, "Hopper is empty") \
  CODE(kErrNoCard, 0x8000000C, "There is no card") \
  CODE(kErrTimeout, 0x8000000D, "Timeout on waiting") \
  CODE(kErrCaseOpen, 0x8000000E, "Case is opened") \
  CODE(kErrGetStatus, 0x8000000F, "Error on GetStatus") \
  CODE(kErrCardIn, 0x80000010, "Error on CardIn") \
  CODE(kErrCardOut, 0x80000011, "Error on CardOut") \
  CODE(kErrCardOutBack, 0x80000012, "Error on CardOutBack") \
  CODE(kErrMoveToPrint, 0x80000100, "Error on move to print position") \
  CODE(kErrMoveToMagnetic, 0x80000013, "Error on move to magnatic stripe encoding position") \
  CODE(kErrMoveToContact, 0x80000014, "Error on move to contact smart card encoding position") \
  CODE(kErrMoveToContactless, 0x80000015, "Error on move to contactless smart card encoding position") \
  CODE(kErrMoveToFlipper, 0x80000016, "Error on move to flipper") \
  CODE(kErrMoveToDevice, 0x80000017, "Error on move to device") \
  CODE(kErrMoveFromInSensor, 0x80000101, "Error on move from in sensor") \
  CODE(kErrMoveFromOutSensor, 0x80000102, "Error on move from out sensor") \
  CODE(kErrMagneticReadWrite, 0x80000018, "Error on magnetic read/write") \
  CODE(kErrNoPrintData, 0x80000019, "No print data") \
  CODE(kErrPrinting, 0x8000001A, "Error on printing") \
  CODE(kErrSeekRibbon, 0x8000001B, "Error on seeking ribbon") \
  CODE(kErrWindRibbon, 0x8000001C, "Error on winding ribbon") \
  CODE(kErrRibbonEmpty, 0x8000001D, "Ribbon empty") \
  CODE(kErrContactSmartCard, 0x8000001E, "Error on contact to smart card") \
  CODE(kErrDiscontactSmartCard, 0x8000001F, "Error on dis-contact from smart card") \
  CODE(kErrFlipperTop, 0x80000020, "Error on rotating to top of the flipper") \
  CODE(kErrFlipperDown, 0x80000021, "Error on rotating to down of the flipper") \
  CODE(kErrNoMagneticTrackData, 0x80000022, "No data on magnetic a track") \
  CODE(kErrNoMagneticData, 0x80000023, "No data on magnetic tracks") \
  CODE(kErrFileNotFound, 0x80000024, "File not found") \
  CODE(kErrFieldNotFound, 0x80000025, "Field not found") \
  CODE(kErrLoadImage, 0x80000026, "Error on loading image") \
  CODE(kErrCreateDc, 0x80000027, "Error on dreating DC") \
  CODE(kErrVerifyDriver, 0x80000028, "Error on verifying driver") \
  CODE(kErrSpooling, 0x80000029, "Error on spooling") \
  CODE(kErrDeviceNotOpened, 0x8000002A, "Device is not opened") \
  CODE(kErrDeviceUsedByOther, 0x8000002B, "Device is used by other") \
  CODE(kErrCreateSocket, 0x8000002C, "Error on creating a socket") \
  CODE(kErrConnectSocket, 0x8000002D, "Error on connecting to a socket") \
  CODE(kErrSslInit, 0x8000002E, "Error on SSL initialization") \
  CODE(kErrSslCreate, 0x8000002F, "Error on SSL creation") \
  CODE(kErrSslConnect, 0x80000030, "Error on SSL connection") \
  CODE(kErrReserved, 0x80000031, "Reserved") \
  CODE(kErrInvalidSocket, 0x80000032, "Invalid socket") \
  CODE(kErrSend, 0x80000033, "Error on sending data") \
  CODE(kErrReceive, 0x80000034, "Error on receiving data") \
  CODE(kErrSocket, 0x80000035, "Socket error") \
  CODE(kErrInvalidPacket, 0x80000036, "Invalid packet") \
  CODE(kErrPacketSequence, 0x80000037, "Error on packet sequence") \
  CODE(kErrFlagNoReply, 0x80000038, "Error on packet flag(no reply)") \
  CODE(kErrFlagHeader, 0x80000039, "Error on packet flag(header)") \
  CODE(kErrFlagArgument, 0x8000003A, "Error on packet flag(argument)") \
  CODE(kErrFlagExecution, 0x8000003B, "Error on packet flag(execution)") \
  CODE(kErrFlagBadCommand, 0x8000003C, "Error on packet flag(bad command)") \
  CODE(kErrFlagInitialization, 0x8000003D, "Error on packet flag(initialization)") \
  CODE(kErrFlagHandle, 0x8000003E, "Error on packet flag(handle)") \
  CODE(kErrOpenFile, 0x8000003F, "Error on opening a file") \
  CODE(kErrReadFile, 0x80000040, "Error on reading a file") \
  CODE(kErrNotSupported, 0x80000041, "Not supported yet") \
  CODE(kErrInsufficientBuffer, 0x80000042, "Insufficient buffer") \
  CODE(kErrPcscContext, 0x80000043, "Error on establishing pc/sc context") \
  CODE(kErrPcscListReaders, 0x80000044, "Error on getting list of readers") \
  CODE(kErrPcscConnect, 0x80000045, "Error on connecting to smart card") \
  CODE(kErrPcscStatus, 0x80000046, "Error on getting status of reader") \
  CODE(kErrPcscDisconnect, 0x80000047, "Error on disconnecting from smart card") \
  CODE(kErrPcscRelease, 0x80000048, "Error on releasing pc/sc context") \
  ALSO(0x80000049, kErrContactlessConnect) \
  ALSO(0x8000004A, kErrContactlessConnect) \
  CODE(kErrContactlessConnect, 0x8000004B, "Error on communication with contactless smart card") \
  ALSO(0x80000051, kErrContactlessConnect) \
  ALSO(0x80000052, kErrContactlessConnect) \
  ALSO(0x80000053, kErrContactlessConnect) \
  ALSO(0x80000054, kErrContactlessConnect) \
  ALSO(0x80000055, kErrContactlessConnect) \
  ALSO(0x80000056, kErrContactlessConnect) \
  ALSO(0x80000057, kErrContactlessConnect) \
  ALSO(0x80000150, kErrContactlessConnect) \
  ALSO(0x80000151, kErrContactlessConnect) \
  ALSO(0x8000015F, kErrContactlessConnect) \
  ALSO(0x800001D0, kErrContactlessConnect) \
  ALSO(0x800001D1, kErrContactlessConnect) \
  ALSO(0x800001D2, kErrContactlessConnect) \
  ALSO(0x800001D3, kErrContactlessConnect) \
  ALSO(0x800001D4, kErrContactlessConnect) \
  CODE(kErrContactlessTimeout, 0x800001D5, "Timeout on communication with contactless smart card") \
  CODE(kErrAuthentication, 0x80000300, "Error on authentication to network module") \
  CODE(kErrReboot, 0x80000301, "Error on rebooting network module") \
  CODE(kErrReload, 0x80000302, "Error on reloading network module") \
  CODE(kErrReset, 0x80000303, "Error on resetting network module") \
  CODE(kErrUpgrade, 0x80000304, "Error on upgrading network module") \
  CODE(kErrGetSystemConfig, 0x80000305, "Error on getting network system configuration") \
  CODE(kErrSetSystemConfig, 0x80000306, "Error on setting network system configuration") \
  CODE(kErrGetServiceConfig, 0x80000307, "Error on getting network service configuration") \
  CODE(kErrSetServiceConfig, 0x80000308, "Error on setting network service configuration") \
  CODE(kErrListUser, 0x80000309, "Error on listing network user") \
  CODE(kErrAddUser, 0x8000030A, "Error on adding a network user") \
  CODE(kErrDeleteUser, 0x8000030B, "Error on deleting a network user") \
  CODE(kErrPasswordUser, 0x8000030C, "Error on changing password of a network user") \
  CODE(kErrUsbStatus, 0x8000030D, "Error on getting USB status") \
  CODE(kErrVersion, 0x8000030E, "Error on getting version number of network module") \
  CODE(kErrGetOcpConfig, 0x8000030F, "Error on getting OCP configuration") \
  CODE(kErrSetOcpConfig, 0x80000310, "Error on setting OCP configuration") \
  CODE(kErrInvalidName, 0x80000200, "Invalid name") \
  CODE(kErrOcpCommandNotFound, 0x80000340, "Command not found") \
  CODE(kErrOcpArgumentCount, 0x80000341, "Invalid number of arguments") \
  CODE(kErrOcpArgument, 0x80000342, "Invalid argument") \
  CODE(kErrOcpDeviceOpened, 0x80000343, "Device is already opened") \
  CODE(kErrOcpDeviceNotOpened, 0x80000344, "Device is not opened") \
  CODE(kErrOcpPageNotInitialized, 0x80000345, "Page is not initialized") \
  CODE(kErrOcpMakePrn, 0x80000346, "Error on making PRN image") \
  CODE(kErrOcpDraw, 0x80000347, "Error on drawing an object") \
  CODE(kErrOcpMemory, 0x80000348, "Not enough memory space") \
  CODE(kErrOcpDisk, 0x80000349, "Not enough disk space") \
  CODE(kErrOcpFormatFile, 0x80000350, "Invalid format file") \
  CODE(kErrOcpVerifyMagnetic, 0x80000351, "Error on verifying magnetic data") \
  CODE(kErrOcpCleaning, 0x80000352, "Printer in not ready to clean")                                  

namespace rc {

// Each CODE row becomes a constant rc::name with its value, so rc::kErrTimeout is 0x8000000D; ALSO
// rows get no constant and are reached only through the table.
#define TAVIK_RESULT_CONSTANT(name, code, text) inline constexpr ResultCode name = code;
#define TAVIK_RESULT_NO_CONSTANT(code, like)
TAVIK_RESULT_CODES(TAVIK_RESULT_CONSTANT, TAVIK_RESULT_NO_CONSTANT)
#undef TAVIK_RESULT_CONSTANT
#undef TAVIK_RESULT_NO_CONSTANT

}  // namespace rc

// One row of the table: the code, its constant's name (the name of the code
// whose text it shares, for an ALSO row) and its text.
struct ResultEntry {
  // The raw 32-bit value as it travels in replies.
  ResultCode code;
  // For an ALSO row this is the name of the code whose text it shares, so 0x80000049 carries
  // "kErrContactlessConnect" and the name alone does not give back the code.
  const char* name;
  // Rows point at string literals, which last for the whole program.
  const char* text;
};

// Every row, in table order.
std::span<const ResultEntry> resultTable();

// The text of a code from the table, or null for a code outside it.
// smartcard/ResultText.h adds the PC/SC library's description for those.
const char* resultTableText(ResultCode code);

}  // namespace tavik
