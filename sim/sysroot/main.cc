// tavik-sysroot ROOT [--user-ports] [--ports]: makes or renews a sysroot for
// running the firmware off the module (directories, sbin stubs, platform
// files), and reads or adjusts its stored settings by field name
// (config/RecordFields.h), so that scripts need not know the records'
// layouts.
//   --user-ports  for a run without root, which cannot listen below 1024: a
//                 stored OCP port below 1024 becomes 2323, and a missing OCP
//                 record is written with the factory settings and 2323.
//   --ports       prints the OCP port on one line, then the service ports as
//                 the stored settings have them (factory settings for a
//                 missing record) on the next; a port outside 1 to 65535,
//                 which the module does not listen on, shows as not started.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigRecords.h"
#include "config/ConfigStore.h"
#include "config/RecordFields.h"
#include "sim/sysroot/Sysroot.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kUserOcpPort = 2323;
constexpr int kFirstUserPort = 1024;

template <typename Record>
Bytes bytesOf(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof r);
}

// The whole file; false when it cannot be read.
bool readFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// A stored record as the module reads it: its first `size` bytes, or the
// factory record when the file is missing or shorter.
Bytes storedRecord(const std::string& path, const Bytes& factory) {
  Bytes file;
  if (!readFile(path, &file) || file.size() < factory.size()) return factory;
  return Bytes(file.begin(), file.begin() + std::ptrdiff_t(factory.size()));
}

// A field's value as a number (0 when the record has no such field).
long field(const char* kind, const Bytes& record, const char* name) {
  for (const auto& [key, value] : tavik::describeRecord(*tavik::recordKind(kind), record)) {
    if (key == name) return std::strtol(value.c_str(), nullptr, 10);
  }
  return 0;
}

// --user-ports. False with a message when the record cannot be written.
bool userPorts(const std::string& root) {
  const std::string path = root + tavik::ConfigStore::kOcpFile;
  Bytes file;
  const Bytes factory = bytesOf(tavik::defaultOcpConfig());
  if (!readFile(path, &file) || file.size() < factory.size()) {
    file = factory;
  } else if (field("ocp", Bytes(file.begin(), file.begin() + std::ptrdiff_t(factory.size())),
                   "port") >= kFirstUserPort) {
    return true;
  }
  Bytes record(file.begin(), file.begin() + std::ptrdiff_t(factory.size()));
  std::string error;
  if (!tavik::setRecordField(*tavik::recordKind("ocp"), "port=" + std::to_string(kUserOcpPort),
                              &record, &error)) {
    std::fprintf(stderr, "tavik-sysroot: %s\n", error.c_str());
    return false;
  }
  std::copy(record.begin(), record.end(), file.begin());
  if (!writeFile(path, file)) {
    std::fprintf(stderr, "tavik-sysroot: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// One service of the --ports line: "NAME PORT (WHAT)", "NAME off", or, for
// a stored port the module does not listen on, "NAME not started (why)".
std::string serviceText(const char* name, bool on, const char* portField, long port,
                        const std::string& what) {
  if (!on) return std::string(name) + " off";
  std::string fault = tavik::rangeFault(portField, int32_t(port));
  if (!fault.empty()) return std::string(name) + " not started (" + fault + ")";
  return std::string(name) + " " + std::to_string(port) + " (" + what + ")";
}

// --ports.
void printPorts(const std::string& root) {
  const Bytes service = storedRecord(root + tavik::ConfigStore::kServiceFile,
                                     bytesOf(tavik::defaultServiceConfig()));
  const Bytes ocp =
      storedRecord(root + tavik::ConfigStore::kOcpFile, bytesOf(tavik::defaultOcpConfig()));
  const long ocpPort = field("ocp", ocp, "port");
  std::ostringstream line;
  line << serviceText("spool", field("svc", service, "net_spool") != 0, "spool_port",
                      field("svc", service, "spool_port"), "raw print images")
       << ", "
       << serviceText("SDK", field("svc", service, "net_sdk") != 0, "sdk_port",
                      field("svc", service, "sdk_port"),
                      std::string("TVNP over ") +
                          (field("svc", service, "sdk_ssl") != 0 ? "TLS" : "plain TCP"))
       << ", " << serviceText("OCP", field("ocp", ocp, "enabled") != 0, "port", ocpPort, "telnet");
  std::printf("%ld\n%s\n", ocpPort, line.str().c_str());
}

int usage() {
  std::fprintf(stderr, "usage: tavik-sysroot ROOT [--user-ports] [--ports]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool user = false;
  bool ports = false;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--user-ports") user = true;
    else if (a == "--ports") ports = true;
    else if (root.empty() && !a.empty() && a[0] != '-') root = a;
    else return usage();
  }
  if (root.empty()) return usage();
  std::string error;
  if (tavik::sim::makeSysroot(root, &error) != 0) {
    std::fprintf(stderr, "tavik-sysroot: %s\n", error.c_str());
    return 1;
  }
  if (user && !userPorts(root)) return 1;
  if (ports) printPorts(root);
  return 0;
}
