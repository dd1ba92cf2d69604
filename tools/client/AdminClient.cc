/*
 * Runs the module's administration commands over one TVNP connection. Each request except upgrade
 * goes through ask(), which clears the last reply, puts the caller's name and password in front of
 * the command's own arguments, sends them with request() and turns the outcome into 0, 1 or -1.
 * upgrade() builds its packet by hand so that sendAll() can report progress, and then checks that
 * the reply matches the request. reply_ and error_ describe only the last call, and refusal()
 * reads reply_.
 */
#include "tools/client/AdminClient.h"

#include <openssl/crypto.h>

#include "base/KnownPorts.h"
#include "base/ResultCodes.h"
#include "base/WireText.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"

namespace tavik::client {
namespace {

using Args = std::vector<std::vector<uint8_t>>;

// Sequence number of the upgrade request, which is built here rather than
// by request() so that its bytes can be counted as they go.
constexpr uint32_t kUpgradeSequence = 0x55504752;  // "UPGR"

}  // namespace

AdminClient::AdminClient(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

AdminClient::~AdminClient() {
  conn_.close();
  // OPENSSL_cleanse overwrites the password bytes in place so they do not stay in memory after the
  // object is gone; the connection is closed first.
  if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

int AdminClient::connect(const std::string& host, int timeoutMs, const TlsCheck& check,
                         uint16_t port) {
  // This receive timeout governs every later reply read until upgrade() replaces it with its
  // answer wait.
  conn_.setReceiveTimeout(timeoutMs);
  if (conn_.connect(host, port, check, timeoutMs) < 0) {
    error_ = conn_.error();
    return -1;
  }
  return 0;
}

Args AdminClient::callerArgs(Args more) const {
  // Argument 0 is a zero u32, followed by the name and the password, so a command's own arguments
  // start at index 3.
  Args args = {tvnp::encodeU32(0), encodeWireText(user_), encodeWireText(password_)};
  for (auto& a : more) args.push_back(std::move(a));
  return args;
}

int AdminClient::ask(uint16_t command, Args more) {
  // Cleared first so that after a -1, reply() and refusal() do not describe an earlier request.
  reply_ = Reply{};
  if (conn_.request(command, callerArgs(std::move(more)), &reply_) < 0) {
    error_ = conn_.error();
    return -1;
  }
  return reply_.ok() ? 0 : 1;
}

int AdminClient::checkAdministrator() { return ask(tvcid::kNetReload, {}); }

int AdminClient::getRecord(const RecordKind& kind, std::vector<uint8_t>* bytes) {
  int rc = ask(kind.getId, {});
  if (rc != 0) return rc;
  // The record is argument 1 and must be exactly kind.size bytes; an answer of 63 bytes for a
  // 64-byte kind gives -1 even though the module said ok.
  if (reply_.args.size() < 2 || reply_.args[1].size() != kind.size) {
    error_ = "the module answered a malformed record";
    return -1;
  }
  *bytes = reply_.args[1];
  return 0;
}

int AdminClient::setRecord(const RecordKind& kind, const std::vector<uint8_t>& bytes) {
  return ask(kind.setId, {bytes});
}

int AdminClient::listUsers(std::vector<std::string>* names) {
  int rc = ask(tvcid::kNetListUser, {});
  if (rc != 0) return rc;
  std::string text;
  reply_.text(1, &text);
  names->clear();
  size_t start = 0;
  // Each name ends at a '\n', and text after the last newline is not added: "root\nops\n" gives
  // {"root", "ops"}.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    names->push_back(text.substr(start, nl - start));
  return 0;
}

int AdminClient::addUser(const std::string& name, const std::string& password) {
  return ask(tvcid::kNetAddUser, {encodeWireText(name), encodeWireText(password)});
}

int AdminClient::deleteUser(const std::string& name) {
  return ask(tvcid::kNetDelUser, {encodeWireText(name)});
}

int AdminClient::changePassword(const std::string& name, const std::string& password) {
  return ask(tvcid::kNetPasswdUser, {encodeWireText(name), encodeWireText(password)});
}

int AdminClient::versions(std::string* kernel, std::string* filesystem) {
  int rc = ask(tvcid::kNetGetVersion, {});
  if (rc != 0) return rc;
  reply_.text(1, kernel);
  reply_.text(2, filesystem);
  return 0;
}

int AdminClient::usbPorts(std::string* text) {
  int rc = ask(tvcid::kNetGetUsbState, {});
  if (rc != 0) return rc;
  reply_.text(1, text);
  return 0;
}

int AdminClient::ethernet(std::string* mac) {
  int rc = ask(tvcid::kNetGetEthernet, {});
  if (rc != 0) return rc;
  reply_.text(1, mac);
  return 0;
}

int AdminClient::reboot() { return ask(tvcid::kNetReboot, {}); }

int AdminClient::reset() { return ask(tvcid::kNetReset, {}); }

int AdminClient::upgrade(const std::vector<uint8_t>& image, int answerMs,
                         const std::function<void(size_t, size_t)>& progress,
                         const std::function<void()>& sent) {
  reply_ = Reply{};
  tvnp::Header h;
  h.sequence = kUpgradeSequence;
  h.command = tvcid::kNetUpgrade;
  h.flags = tvnp::kFlagRequest;
  // The image becomes argument 3, after the caller's arguments; buildPacket returns an empty
  // packet when the whole request is too large.
  std::vector<uint8_t> packet = tvnp::buildPacket(h, callerArgs({image}));
  if (packet.empty()) {
    error_ = "the image is larger than a request may be";
    return -1;
  }
  if (conn_.sendAll(packet.data(), packet.size(), progress) < 0) {
    error_ = conn_.error();
    return -1;
  }
  if (sent) sent();
  // The module answers only after it has written and checked the flash, so the wait set here
  // replaces the connect timeout and stays in force for later calls.
  conn_.setReceiveTimeout(answerMs);
  int r = conn_.readReply(&reply_);
  if (r < 0) {
    error_ = conn_.error();
    return -1;
  }
  // The packet bypassed request(), so the reply's sequence and command are compared with the fixed
  // ones sent here.
  if (reply_.header.sequence != kUpgradeSequence || reply_.header.command != tvcid::kNetUpgrade) {
    error_ = "reply does not match the request";
    return -1;
  }
  return reply_.ok() ? 0 : 1;
}

std::string AdminClient::refusal() const {
  return adminRefusalText(reply_.header.command, reply_.result());
}

std::string adminRefusalText(uint16_t command, uint32_t result) {
  // Specific reasons come first; kFail has its own text only for the three settings commands, and
  // every other result falls through to the result table.
  if (result == rc::kErrAuthentication) return "wrong user name or password";
  // PC tools check ranges before sending, so a refused service record is
  // most likely a clash; an on/off value or port out of range (sent by
  // another tool) is refused the same way.
  if (result == rc::kFail &&
      (command == tvcid::kNetSetSvcConfig || command == tvcid::kNetSetOcpConfig))
    return "two enabled services would share a TCP port, or a value is out of its range";
  if (result == rc::kFail && command == tvcid::kNetSetSysConfig)
    return "a value is out of its range";
  if (result == rc::kErrUpgrade)
    return "not an image for this module, or the flash write or its check failed";
  if (result == rc::kErrAddUser) return "the account exists already, or the name or password is too long";
  if (result == rc::kErrDeleteUser) return "no such account";
  if (result == rc::kErrPasswordUser) return "no such account, or the password is too long";
  const char* text = resultTableText(result);
  // A result code that the table does not know reads as "refused".
  return text != nullptr ? text : "refused";
}

}  // namespace tavik::client
