// Device session: whether the printer is open, open it for this connection
// (optionally with an account), close it.
#include <string>

#include "base/WireText.h"
#include "config/ConfigStore.h"
#include "config/UserAccounts.h"
#include "net/CommandTable.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"

namespace tavik {
namespace {

// The longest user name and password (16 and 32 characters) with their 0
// units.
constexpr uint32_t kMaxUserBytes = 34;
// As bytes: (32 + 1) × 2 = 66, as (16 + 1) × 2 = 34 for the user name.
constexpr uint32_t kMaxPasswordBytes = 66;

// The ID buffer starts zeroed and its last byte is forced to 0, so the ID stays terminated even
// when `printerId` fills the buffer.
bool deviceNameMatches(CommandEngine& e, const std::u16string& name) {
  char id[PrinterPort::kPrinterIdSize] = {};
  e.port().printerId(id);
  id[sizeof id - 1] = '\0';
  return sameText(id, name);
}

}  // namespace

// Takes only the device name and no handle, and claims nothing. A wrong name answers the execution
// flag, and any owner other than 0 answers busy.
void handleIsOpenDevice(CommandEngine& e, const char* name) {
  std::u16string device;
  if (!handler::begin(e, name, 1, false) || !handler::textArg(e, name, 0, &device)) return;
  if (!deviceNameMatches(e, device)) return handler::fail(e, name, tvnp::kFlagExecution);
  if (e.port().owner() != 0) return handler::fail(e, name, tvnp::kFlagBusy);
  handler::finish(e, name, rc::kSuccess);
}

void handleOpenDevice(CommandEngine& e, const char* name) {
  // With `sdk_auth` the request must carry the device name, user and password, otherwise the name
  // alone.
  const bool auth = e.config().service().sdk_auth != 0;
  if (!handler::begin(e, name, auth ? 3 : 1, false)) return;
  std::u16string device, user, password;
  if (!handler::textArg(e, name, 0, &device)) return;
  if (auth) {
    const uint8_t* d;
    uint32_t userLen = 0, passwordLen = 0;
    // The raw lengths are checked before the texts are decoded, so an overlong name or password
    // answers the argument flag.
    e.argBytes(1, &d, &userLen);
    e.argBytes(2, &d, &passwordLen);
    if (userLen > kMaxUserBytes || passwordLen > kMaxPasswordBytes)
      return handler::fail(e, name, tvnp::kFlagArgument);
    if (!handler::textArg(e, name, 1, &user) || !handler::textArg(e, name, 2, &password)) return;
  }
  if (!deviceNameMatches(e, device)) return handler::fail(e, name, tvnp::kFlagExecution);
  int session = int(e.session());
  // `acquire` returns the session that owns the printer, so any value but ours means another
  // connection holds it.
  if (e.port().acquire(session, 0) != session) return handler::fail(e, name, tvnp::kFlagBusy);
  std::string userName = narrowText(user);
  if (auth) {
    // Any account may open the printer. The ownership taken above stays with
    // this connection until it closes the device or ends.
    UserAccounts accounts(e.config());
    if (accounts.verify(userName.c_str(), narrowText(password).c_str()) != AccountResult::kOk) {
      // A failed login answers the auth flag with `kFail` and logs the user name it tried.
      e.buildReply(tvnp::kFlagAuth, rc::kFail);
      e.logLine(LogLevel::kSession, name, userName.c_str());
      return;
    }
  }
  handler::dropCardLink(e);
  uint8_t handle[4];
  // The handle a client sends back in later commands is this connection's session number, stored
  // in 4 bytes by `storeU32`.
  storeU32(handle, e.session());
  e.buildReply(0, rc::kSuccess, {handle, 4});
  e.logLine(LogLevel::kSession, name, auth ? userName.c_str() : "");
}

void handleCloseDevice(CommandEngine& e, const char* name) {
  if (!handler::begin(e, name, 1, true)) return;
  int session = int(e.session());
  // Ejection happens only when this session is the owner, but `release` and dropping the card link
  // run either way.
  if (e.port().owner() == session && e.config().service().eject_on_close != 0)
    e.api().ejectCardLeftInside();
  e.port().release(session);
  handler::dropCardLink(e);
  handler::finish(e, name, rc::kSuccess);
}

}  // namespace tavik
