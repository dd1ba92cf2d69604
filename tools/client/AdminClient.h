// The module's own administration over its admin port (11111, always TLS):
// settings records, user accounts, firmware upgrade, reboot, reset and what
// the module reports about itself. Every request carries the caller's user
// name and password; the module checks them, this side keeps them only for
// the life of the object and wipes the password when it goes. Public face
// of tools/client for tavikctl's admin verbs and tavik-fleet.
//
// One blocking connection; not for use by two threads at once. Every call
// returns 0 when the module did it, 1 when the module refused (reply()
// holds its answer, refusal() says why in words) and -1 when there was no
// answer (error() says why).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/KnownPorts.h"
#include "config/RecordFields.h"
#include "tools/client/TvnpClient.h"

namespace tavik::client {

class AdminClient {
 public:
  AdminClient(std::string user, std::string password);
  ~AdminClient();
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // Connects to the module's admin port with TLS, checking the module's key
  // as `check` says before any password is sent: by default against the
  // user's known modules (KnownModules.h), the store tavikctl shares; a
  // first key is stored, a changed one refused (connection().keySeen()).
  // `port` is the admin port unless a test serves it elsewhere.
  int connect(const std::string& host, int timeoutMs, const TlsCheck& check = TlsCheck(),
              uint16_t port = ports::kAdmin);
  TvnpConnection& connection() { return conn_; }

  // The administrator check alone (TVCID_NET_RELOAD): nothing changes.
  int checkAdministrator();
  int getRecord(const RecordKind& kind, std::vector<uint8_t>* bytes);
  int setRecord(const RecordKind& kind, const std::vector<uint8_t>& bytes);
  // Account names in the order of the module's file.
  int listUsers(std::vector<std::string>* names);
  int addUser(const std::string& name, const std::string& password);
  int deleteUser(const std::string& name);
  int changePassword(const std::string& name, const std::string& password);
  int versions(std::string* kernel, std::string* filesystem);
  // The module's hub ports, one line each ("PORT 0:  ...").
  int usbPorts(std::string* text);
  int ethernet(std::string* mac);
  int reboot();
  int reset();
  // Sends the image (progress(sent, total) as it goes, then sent() once all
  // of it is out) and waits up to answerMs for the module, which erases,
  // lets the flash settle, writes and reads back before it answers.
  int upgrade(const std::vector<uint8_t>& image, int answerMs,
              const std::function<void(size_t, size_t)>& progress = nullptr,
              const std::function<void()>& sent = nullptr);

  const Reply& reply() const { return reply_; }
  const std::string& error() const { return error_; }
  // Why the module refused the last request, in words a person acts on.
  std::string refusal() const;

  // The administrator's request arguments: argument 0 (not looked at), the
  // name and the password, then `more`.
  std::vector<std::vector<uint8_t>> callerArgs(std::vector<std::vector<uint8_t>> more = {}) const;

 private:
  int ask(uint16_t command, std::vector<std::vector<uint8_t>> more);

  std::string user_, password_;
  TvnpConnection conn_;
  Reply reply_;
  std::string error_;
};

// The text of a module's refusal of an administration command: the reason
// a person can act on where one is known, else the result code's text.
std::string adminRefusalText(uint16_t command, uint32_t result);

}  // namespace tavik::client
