#include "tools/printer-app/ModuleDevice.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "tools/client/Discovery.h"
#include "tools/cups/DeviceUri.h"
#include "tools/printer-app/CardOptions.h"

namespace tavik::printerapp {
namespace {

constexpr char kRequester[] = "tavik-printer-app";
constexpr int kListWaitMs = 1500;  // how long a listing waits for answers

// The addresses given beside the broadcast. Never destroyed: the scanning
// thread may still list modules while the program ends.
struct ExtraTargets {
  std::mutex mutex;
  std::vector<std::string> addresses;  // guarded by mutex
  bool broadcast = true;               // guarded by mutex
};
ExtraTargets& extraTargets() {
  static ExtraTargets* t = new ExtraTargets;
  return *t;
}

// What a tavik:// device holds while open.
struct ModuleLink {
  explicit ModuleLink(client::ModuleTarget target) : session(std::move(target)) {}
  client::PrinterSession session;
};

bool listModules(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t errCb, void* errData) {
  std::vector<client::ModuleSighting> modules;
  std::string error;
  if (client::scanModules(discoveryTargets(), {client::kDiscoverSdk}, kListWaitMs, &modules,
                          &error, kRequester) < 0) {
    if (errCb) errCb(error.c_str(), errData);
    return false;
  }
  for (const client::ModuleSighting& m : modules) {
    if (m.productId == 0) continue;  // no printer attached: nothing to print on
    const std::string uri = std::string(kScheme) + "://" + m.from;
    const std::string info = m.printerId + " (" + m.from + ")";
    if (cb(info.c_str(), uri.c_str(), deviceIdFor(m.printerId).c_str(), data)) return true;
  }
  return false;
}

bool openModule(pappl_device_t* device, const char* uri, const char* /*name*/) {
  client::ModuleTarget target;
  std::string error;
  if (!targetOf(uri, &target, &error)) {
    papplDeviceError(device, "%s", error.c_str());
    return false;
  }
  auto link = std::make_unique<ModuleLink>(target);
  // Another client holding the printer is not waited for here: PAPPL tries
  // the open again while the job waits.
  client::CardResult r = link->session.open(client::BusyPolicy{});
  if (!r.printed()) {
    papplDeviceError(device, "%s: %s", target.host.c_str(), r.words.c_str());
    return false;
  }
  papplDeviceSetData(device, link.release());
  return true;
}

void closeModule(pappl_device_t* device) {
  delete static_cast<ModuleLink*>(papplDeviceGetData(device));
  papplDeviceSetData(device, nullptr);
}

// The module takes print images only as whole cards through the session;
// raw bytes have no place to go.
ssize_t readModule(pappl_device_t*, void*, size_t) { return 0; }
ssize_t writeModule(pappl_device_t* device, const void*, size_t) {
  papplDeviceError(device, "the card printer takes cards, not raw data");
  return -1;
}

pappl_preason_t moduleStatus(pappl_device_t* device) {
  auto* link = static_cast<ModuleLink*>(papplDeviceGetData(device));
  if (link == nullptr) return PAPPL_PREASON_OFFLINE;
  uint32_t a = 0, b = 0;
  std::string why;
  if (!link->session.status(&a, &b, &why)) return PAPPL_PREASON_OFFLINE;
  return reasonsFor(a, b);
}

char* moduleId(pappl_device_t* device, char* buffer, size_t size) {
  auto* link = static_cast<ModuleLink*>(papplDeviceGetData(device));
  if (link == nullptr || size == 0) return nullptr;
  std::snprintf(buffer, size, "%s", deviceIdFor(link->session.facts().id).c_str());
  return buffer;
}

}  // namespace

void addModuleScheme(const std::vector<std::string>& addresses, bool broadcast) {
  {
    std::lock_guard<std::mutex> lock(extraTargets().mutex);
    extraTargets().addresses = addresses;
    extraTargets().broadcast = broadcast;
  }
  papplDeviceAddScheme(kScheme, PAPPL_DEVTYPE_CUSTOM_NETWORK, listModules, openModule,
                       closeModule, readModule, writeModule, moduleStatus, moduleId);
}

std::vector<std::string> discoveryTargets() {
  std::lock_guard<std::mutex> lock(extraTargets().mutex);
  std::vector<std::string> targets;
  if (extraTargets().broadcast) targets = client::broadcastTargets();
  targets.insert(targets.end(), extraTargets().addresses.begin(), extraTargets().addresses.end());
  return targets;
}

client::PrinterSession* sessionOf(pappl_device_t* device) {
  auto* link = device ? static_cast<ModuleLink*>(papplDeviceGetData(device)) : nullptr;
  return link ? &link->session : nullptr;
}

bool targetOf(const std::string& uri, client::ModuleTarget* target, std::string* error) {
  tavik::cups::DeviceUri parsed;
  if (!tavik::cups::parseDeviceUri(uri, &parsed, error)) return false;
  target->host = parsed.host;
  target->port = parsed.port;
  target->pin = parsed.pin;
  target->requester = kRequester;
  switch (parsed.tls) {
    case tavik::cups::TlsMode::kAuto: target->tlsChoice = client::TlsChoice::kAsk; break;
    case tavik::cups::TlsMode::kOn:
      target->tlsChoice = client::TlsChoice::kTold;
      target->tls = true;
      break;
    case tavik::cups::TlsMode::kOff: target->tlsChoice = client::TlsChoice::kPlain; break;
    case tavik::cups::TlsMode::kAnonymous: target->tlsChoice = client::TlsChoice::kAnonymous; break;
  }
  return true;
}

std::string deviceIdFor(const std::string& printerId) {
  // ';' and ':' separate the ID's fields: a printer's name keeps neither.
  std::string model;
  for (char c : printerId) model += (c == ';' || c == ':') ? ' ' : c;
  return "MFG:Tavik;MDL:" + model + ";CMD:TVNP,PRN;CLS:PRINTER;";
}

}  // namespace tavik::printerapp
