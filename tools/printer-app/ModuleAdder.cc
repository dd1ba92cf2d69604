#include "tools/printer-app/ModuleAdder.h"

#include <cups/cups.h>
#include <pappl/pappl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tools/client/ModuleNames.h"
#include "tools/printer-app/CardDriver.h"

namespace tavik::printerapp {
namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kIdentifyTimeoutMs = 2000;
constexpr char kUser[] = "tavik-printer-app";

// The modules that have a printer. Never destroyed: the scanning thread
// may still be at work while the program ends.
struct Printers {
  std::mutex mutex;
  std::set<std::string> uris;                   // guarded by mutex
  std::map<std::string, std::string> locations;  // by device URI, guarded by mutex
};
// The function-local static is set up once, thread-safely, on the first call.
Printers& printers() {
  static Printers* p = new Printers;
  return *p;
}

bool hasPrinter(const std::string& uri) {
  std::lock_guard<std::mutex> lock(printers().mutex);
  return printers().uris.count(uri) != 0;
}

// A PAPPL device callback. Null strings become "", so a FoundModule never holds a null. The name
// and location stay empty until lookUpName fills them. Returning false makes papplDeviceList go on
// listing.
bool collect(const char* info, const char* uri, const char* deviceId, void* data) {
  static_cast<std::vector<FoundModule>*>(data)->push_back(
      {info ? info : "", uri ? uri : "", deviceId ? deviceId : "", "", ""});
  return false;  // every module
}

void listError(const char* message, void*) {
  std::fprintf(stderr, "tavik-printer-app: discovery: %s\n", message);
}

// Holds the operation attributes both system requests share. cupsDoRequest frees the request, so
// callers never delete it.
ipp_t* systemRequest(ipp_op_t op, const std::string& systemUri) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, systemUri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, kUser);
  return request;
}

// The names of the application's printers.
std::vector<std::string> printerNames(http_t* http, const std::string& systemUri) {
  // A failed request gives a null response with no attributes, so the list comes back empty. Each
  // printer's printer-name attribute adds one name, its first value.
  ipp_t* request = systemRequest(IPP_OP_GET_PRINTERS, systemUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
  std::vector<std::string> names;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response))
    if (const char* name = ippGetName(a); name && std::string(name) == "printer-name")
      names.push_back(ippGetString(a, 0, nullptr));
  ippDelete(response);
  return names;
}

bool createPrinter(http_t* http, const std::string& systemUri, const FoundModule& m,
                   const std::string& name) {
  ipp_t* request = systemRequest(IPP_OP_CREATE_PRINTER, systemUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr, kDriverName);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, m.uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_TEXT, "smi55357-device-id", nullptr,
               m.deviceId.c_str());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
  // Where the module stands, as the person said it: the printer's location,
  // given to the printer as it is made (printerCreated asks for it).
  {
    std::lock_guard<std::mutex> lock(printers().mutex);
    // Stored even when the creation below fails; a later call for the same URI overwrites it.
    printers().locations[m.uri] = m.location;
  }
  ippDelete(cupsDoRequest(http, request, "/ipp/system"));
  // Statuses up to IPP_STATUS_OK_CONFLICTING are the successful ones; anything above is an error.
  // In that case false keeps the name out of the caller's taken list.
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    std::fprintf(stderr, "tavik-printer-app: cannot add %s as '%s': %s\n", m.uri.c_str(),
                 name.c_str(), cupsLastErrorString());
    return false;
  }
  return true;
}

// The name and location a person gave the module on this PC (the
// dashboard, tavikctl name), found by the Ethernet address and key its
// admin port shows; a module showing another key is not given the name.
void lookUpName(FoundModule* m) {
  const std::string host = m->uri.substr(m->uri.find("://") + 3);
  client::ModuleIdentity who;
  client::NameFound found;
  std::string error;
  // Any failure, or a name state other than kNamed, leaves name and location empty, so
  // printerNameFor falls back to the device info.
  if (client::identifyModule(host.substr(0, host.find_first_of(":?")), kIdentifyTimeoutMs, &who,
                             &error) != 0 ||
      client::ModuleNames().find(who, &found, &error) != 0 ||
      found.state != client::NameState::kNamed)
    return;
  m->name = found.label.name;
  m->location = found.label.location;
}

void scanOnce(int port) {
  std::vector<FoundModule> found;
  papplDeviceList(PAPPL_DEVTYPE_CUSTOM_NETWORK, collect, &found, listError, nullptr);
  // Exact URI match against the noted printers: a module that already has a printer is not
  // identified or created again.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [](const FoundModule& m) { return hasPrinter(m.uri); }),
              found.end());
  // Nothing new, so no connection to the application is opened.
  if (found.empty()) return;
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                              kConnectTimeoutMs, nullptr);
  if (http == nullptr) return;
  const std::string systemUri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/system";
  // The names are fetched once per scan. Each name created is appended, so two modules found in
  // the same scan with the same plain name do not both get it.
  std::vector<std::string> names = printerNames(http, systemUri);
  for (FoundModule& m : found) {
    lookUpName(&m);
    const std::string name = printerNameFor(m, names);
    if (createPrinter(http, systemUri, m, name)) names.push_back(name);
  }
  httpClose(http);
}

}  // namespace

std::string printerNameFor(const FoundModule& module, const std::vector<std::string>& taken) {
  const size_t open = module.info.rfind(" (");
  const std::string plain =
      !module.name.empty() ? module.name
                           : open == std::string::npos ? module.info : module.info.substr(0, open);
  if (!plain.empty() && std::find(taken.begin(), taken.end(), plain) == taken.end()) return plain;
  if (!module.name.empty() && open != std::string::npos)
    return module.name + module.info.substr(open);
  return module.info;
}

std::string locationFor(const std::string& uri) {
  std::lock_guard<std::mutex> lock(printers().mutex);
  const auto it = printers().locations.find(uri);
  // A URI that createPrinter never stored gives "".
  return it != printers().locations.end() ? it->second : "";
}

void notePrinterFor(const std::string& uri) {
  std::lock_guard<std::mutex> lock(printers().mutex);
  // A set, so noting the same URI twice changes nothing.
  printers().uris.insert(uri);
}

void startModuleAdder(int port, int intervalSeconds) {
  // The scan runs before the first sleep. The thread never ends and is detached, so nothing joins
  // it.
  std::thread([port, intervalSeconds] {
    for (;;) {
      scanOnce(port);
      std::this_thread::sleep_for(std::chrono::seconds(intervalSeconds));
    }
  }).detach();
}

}  // namespace tavik::printerapp
