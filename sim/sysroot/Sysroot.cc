/*
 * Builds or refreshes a directory tree in which the firmware can run off the module, and renders
 * the text of the simulated USB device list and PC/SC reader map. makeSysroot resolves and checks
 * the root, creates the directories, writes the sbin stubs (stubHead plus, for the module stubs,
 * kModuleArgument and a body), clears the simulated kernel state, then writes the platform files
 * and installs firmware images only where none exist. usbDeviceListText and readerMapText share
 * the SimulatedUsb device numbers, so a reader's map line names the same device number as its "T:"
 * line.
 */
#include "sim/sysroot/Sysroot.h"

#include "config/FirmwareImage.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace tavik::sim {
namespace {

namespace fs = std::filesystem;

// Each entry is appended to the canonical sysroot path, so each needs its leading slash; /sbin
// receives the stubs, /sim the logs, module list and flash images, and the rest the platform files
// written later.
constexpr const char* kDirectories[] = {
    "/flash", "/flash/ocp", "/dev",         "/tmp",        "/tmp/pcscd",   "/var/log",
    "/etc",   "/etc/network", "/etc/drivers", "/proc/bus/usb", "/sim", "/sbin", "/lib/modules"};

// Every stub starts like this: find the sysroot from the stub's own place
// (so it works, and stays inside, even without TAVIK_ROOT) and log the call.
std::string stubHead(const char* name, const char* what) {
  std::string s = "#!/bin/sh\n";
  s += std::string("# Simulated ") + name + ": " + what + "\n";
  s += "# Writes nothing outside the sysroot this stub lives in.\n";
  // Resolves ROOT as the physical parent of the stub's directory; the empty CDPATH keeps cd from
  // printing a path into the captured value, and a failed cd ends the stub before anything is
  // logged.
  s += "ROOT=$(CDPATH= cd -- \"$(dirname -- \"$0\")/..\" && pwd -P) || exit 1\n";
  s += "mkdir -p \"$ROOT/sim\"\n";
  // Arguments are logged as the firmware wrote them: without the sysroot
  // prefix the command runner put in front of module paths.
  s += std::string("line=") + name + "\n";
  // Strips the sysroot prefix, and a TAVIK_ROOT prefix with its trailing slash removed, from each
  // argument; "$ROOT/etc/drivers/g_usbtavik.ko" passed to insmod is logged as "insmod
  // /etc/drivers/g_usbtavik.ko".
  s += "for a in \"$@\"; do\n"
       "  case \"$a\" in \"$ROOT\"/*) a=${a#\"$ROOT\"} ;; esac\n"
       "  if [ -n \"${TAVIK_ROOT:-}\" ]; then\n"
       "    case \"$a\" in \"${TAVIK_ROOT%/}\"/*) a=${a#\"${TAVIK_ROOT%/}\"} ;; esac\n"
       "  fi\n"
       "  line=\"$line $a\"\n"
       "done\n"
       "printf '%s\\n' \"$line\" >>\"$ROOT/sim/commands.log\"\n";
  return s;
}

// The module name of the first argument that is not an option ("g_usbtavik"
// from "/etc/drivers/g_usbtavik.ko").
constexpr const char* kModuleArgument =
    "mod=\n"
    "for a in \"$@\"; do case \"$a\" in -*) ;; *) mod=$(basename -- \"$a\" .ko); break ;; esac; "
    "done\n"
    "mods=\"$ROOT/sim/modules\"\n"
    "touch \"$mods\"\n";

// A stub's program name, the description put in its header comment, and the shell text run after
// the header.
struct Stub {
  const char* name;
  const char* what;
  const char* body;
};

// makeSysroot appends kModuleArgument to insmod, rmmod and lsmod by name, so only those bodies may
// use $mod and $mods; insmod refuses a name already listed and rmmod one not listed, both exiting
// 1 with a message on stderr.
const Stub kStubs[] = {
    {"reboot", "records the reboot; the module stays up", "exit 0\n"},
    {"ifconfig", "records the interface set-up", "exit 0\n"},
    {"ifup", "records the interfaces brought up", "exit 0\n"},
    {"insmod", "records the module as loaded",
     "[ -n \"$mod\" ] || { echo \"insmod: no module given\" >&2; exit 1; }\n"
     "if grep -qx -- \"$mod\" \"$mods\"; then\n"
     "  echo \"insmod: can't insert '$mod': File exists\" >&2; exit 1\n"
     "fi\n"
     "printf '%s\\n' \"$mod\" >>\"$mods\"\n"
     "exit 0\n"},
    {"rmmod", "forgets a loaded module",
     "if [ -z \"$mod\" ] || ! grep -qx -- \"$mod\" \"$mods\"; then\n"
     "  echo \"rmmod: can't unload '$mod': No such file or directory\" >&2; exit 1\n"
     "fi\n"
     "grep -vx -- \"$mod\" \"$mods\" >\"$mods.new\"\n"
     "mv -f \"$mods.new\" \"$mods\"\n"
     "exit 0\n"},
    {"lsmod", "lists the modules the simulated insmod loaded",
     "printf 'Module                  Size  Used by\\n'\n"
     "while read -r m; do [ -n \"$m\" ] && printf '%-19s %8d  0\\n' \"$m\" 16384; done <\"$mods\"\n"
     "exit 0\n"},
};

// The stream is checked only after close, so a failure while flushing the data is reported too; on
// failure *error names the path.
bool writeText(const fs::path& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// One USB device in the kernel's listing format.
struct UsbEntry {
  // Values for the "T:" line: tree level, parent device number, port, position among siblings and
  // this device's number.
  int level, parent, port, count, device;
  const char* speed;
  int maxChildren;
  const char* deviceLine;
  const char* vendor;
  const char* product;
  const char* revision;
  const char* manufacturer;  // nullptr: no string
  const char* name;
  const char* serial;
  const char* rest;  // configuration, interface and endpoint lines
};

// For level 2, parent 2, port 0, count 1, device 3 and speed "12", the first line reads "T:
// Bus=01 Lev=02 Prnt=02 Port=00 Cnt=01 Dev#=  3 Spd=12   MxCh= 0"; a line longer than 255
// characters would be cut by snprintf.
std::string entryText(const UsbEntry& e) {
  char line[256];
  std::string s;
  std::snprintf(line, sizeof line,
                "T:  Bus=01 Lev=%02d Prnt=%02d Port=%02d Cnt=%02d Dev#=%3d Spd=%-4s MxCh=%2d\n",
                e.level, e.parent, e.port, e.count, e.device, e.speed, e.maxChildren);
  s += line;
  // Only a level-0 entry, the root hub, gets the bandwidth "B:" line.
  if (e.level == 0) s += "B:  Alloc=  0/800 us ( 0%), #Int=  1, #Iso=  0\n";
  s += e.deviceLine;
  std::snprintf(line, sizeof line, "P:  Vendor=%s ProdID=%s Rev= %s\n", e.vendor, e.product,
                e.revision);
  s += line;
  if (e.manufacturer != nullptr) s += std::string("S:  Manufacturer=") + e.manufacturer + "\n";
  if (e.name != nullptr) s += std::string("S:  Product=") + e.name + "\n";
  if (e.serial != nullptr) s += std::string("S:  SerialNumber=") + e.serial + "\n";
  s += e.rest;
  return s;
}

// An installed firmware: its image at the start of an otherwise erased
// partition. An image file already there is the simulated flash's content
// and is kept.
bool installFirmware(const fs::path& path, fwimage::Kind kind, const char* version,
                     uint32_t partitionSize, std::string* error) {
  std::error_code ec;
  // An existing image is kept whatever its content, so state written into the simulated flash
  // survives a renewal; a failed existence check counts as missing.
  if (fs::exists(path, ec)) return true;
  std::vector<uint8_t> payload(4096);
  // A fixed 4096-byte payload: byte i is i * 7 + 1 modulo 256, so bytes start 1, 8, 15.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 1);
  std::vector<uint8_t> image;
  if (!fwimage::makeImage(kind, version, payload, 0, &image, error)) return false;
  // The partition is filled with 0xFF, as erased flash reads, and the image overwrites its start.
  std::string flash(partitionSize, '\xFF');
  flash.replace(0, image.size(), reinterpret_cast<const char*>(image.data()), image.size());
  return writeText(path, flash, error);
}

}  // namespace

// Entries are separated by one empty line and the text does not end with one; the reader entries
// take their device numbers from SimulatedUsb, which readerMapText uses too.
std::string usbDeviceListText() {
  using U = SimulatedUsb;
  const char* hubRest =
      "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
      "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
      "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n";
  const char* readerRest =
      "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr= 50mA\n"
      "I:* If#= 0 Alt= 0 #EPs= 3 Cls=0b(scard) Sub=00 Prot=00 Driver=(none)\n"
      "E:  Ad=01(O) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n"
      "E:  Ad=82(I) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n"
      "E:  Ad=83(I) Atr=03(Int.) MxPS=   8 Ivl=16ms\n";
  const UsbEntry entries[] = {
      {0, 0, 0, 0, 1, "480", 4,
       "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n", "1d6b", "0002", "2.06",
       "Linux ehci_hcd", "EHCI Host Controller", "ehci_hcd", hubRest},
      // The printer's internal hub: printer and encoders hang on it.
      {1, 1, 0, 1, 2, "480", 4,
       "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n", "05e3", "0608", "7.02",
       nullptr, "USB2.0 Hub", nullptr, hubRest},
      {2, 2, U::kPrinterPort, 1, U::kPrinterDevice, "12", 0,
       "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n", U::kPrinterVendor,
       U::kPrinterProduct, U::kPrinterRevision, U::kPrinterManufacturer, U::kPrinterName,
       U::kPrinterSerial,
       "C:* #Ifs= 1 Cfg#= 1 Atr=c0 MxPwr=  2mA\n"
       "I:* If#= 0 Alt= 0 #EPs= 2 Cls=07(print) Sub=01 Prot=02 Driver=usblp\n"
       "E:  Ad=01(O) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n"
       "E:  Ad=82(I) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n"},
      {2, 2, U::kContactReaderPort, 2, U::kContactReaderDevice, "12", 0,
       "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=16 #Cfgs=  1\n", "08e6", "3437", "2.00",
       "Gemalto", "PC Twin Reader", nullptr, readerRest},
      {2, 2, U::kContactlessReaderPort, 3, U::kContactlessReaderDevice, "12", 0,
       "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n", "2a2b", "0001", "1.00",
       "DE", "ABCM COMBI", nullptr, readerRest},
      {2, 2, U::kExternalReaderPort, 4, U::kExternalContactReaderDevice, "12", 0,
       "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=16 #Cfgs=  1\n", "08e6", "3437", "2.00",
       "Gemalto", "PC Twin Reader", nullptr, readerRest},
      // The external encoder's contactless reader on the module's own hub.
      {1, 1, U::kExternalReaderPort, 2, U::kExternalContactlessReaderDevice, "12", 0,
       "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n", "2a2b", "0001", "1.00",
       "DE", "ABCM COMBI", nullptr, readerRest},
  };
  std::string s;
  for (const UsbEntry& e : entries) {
    if (!s.empty()) s += "\n";
    s += entryText(e);
  }
  return s;
}

std::string readerMapText() {
  using U = SimulatedUsb;
  // Reader name, bus id, USB device number, slot: the device number is the
  // field after the next-to-last colon.
  struct {
    const char* name;
    const char* id;
    int device;
  } readers[] = {
      {U::kContactReaderName, "08e6/3437", U::kContactReaderDevice},
      {U::kContactlessReaderName, "2a2b/0001", U::kContactlessReaderDevice},
      {U::kExternalContactReaderName, "08e6/3437", U::kExternalContactReaderDevice},
      {U::kExternalContactlessReaderName, "2a2b/0001", U::kExternalContactlessReaderDevice},
  };
  std::string s;
  for (const auto& r : readers)
    s += std::string(r.name) + ":usb:" + r.id + ":" + std::to_string(r.device) + ":0\n";
  return s;
}

int makeSysroot(const std::string& root, std::string* error) {
  std::string ignored;
  // A null error pointer is pointed at a local string, so later steps can always write a reason.
  if (error == nullptr) error = &ignored;
  std::error_code ec;
  if (root.empty()) {
    *error = "no sysroot directory given";
    return -1;
  }
  // absolute, create_directories and canonical run only while no error has occurred; canonical
  // resolves symbolic links, so a link to "/" is caught by the next check.
  fs::path base = fs::absolute(root, ec);
  if (!ec) fs::create_directories(base, ec);
  if (!ec) base = fs::canonical(base, ec);
  if (ec) {
    *error = "cannot make " + root + ": " + ec.message();
    return -1;
  }
  // The stubs and the platform files would land in the host's own /sbin, /proc...
  if (base == base.root_path()) {
    *error = "refusing to use " + base.string() + " as a sysroot";
    return -1;
  }
  // The first directory that cannot be made stops the set-up with its path and the system's
  // message.
  for (const char* dir : kDirectories) {
    fs::create_directories(base.string() + dir, ec);
    if (ec) {
      *error = std::string("cannot make ") + base.string() + dir + ": " + ec.message();
      return -1;
    }
  }

  // Each stub is rewritten on every run, so a renewal always installs the current stub text, and
  // is made executable for all users but writable only by its owner.
  for (const Stub& stub : kStubs) {
    std::string text = stubHead(stub.name, stub.what);
    std::string name = stub.name;
    if (name == "insmod" || name == "rmmod" || name == "lsmod") text += kModuleArgument;
    text += stub.body;
    fs::path path = base.string() + "/sbin/" + stub.name;
    fs::remove(path, ec);  // a stale socket or read-only file would block the write
    if (!writeText(path, text, error)) return -1;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) {
      *error = "cannot make " + path.string() + " executable: " + ec.message();
      return -1;
    }
  }

  // A fresh boot: the simulated kernel has loaded nothing and the logs start empty.
  for (const char* stale : {"/sim/modules", "/sim/commands.log", "/sim/gpio.log"}) {
    // Removal errors are ignored: a missing file is already the state wanted.
    fs::remove(base.string() + stale, ec);
  }

  // The settings file is 414 zero bytes with the MAC address in its first six; it lies under
  // /flash but is rewritten on each run.
  std::string cfg(kPlatformConfigSize, '\0');
  for (size_t i = 0; i < sizeof kSimulatedMac; ++i) cfg[i] = static_cast<char>(kSimulatedMac[i]);
  if (!writeText(base.string() + "/flash/vusk_system.cfg", cfg, error)) return -1;
  if (!writeText(base.string() + "/proc/bus/usb/devices", usbDeviceListText(), error)) return -1;
  if (!writeText(base.string() + "/tmp/pcscd/readermap", readerMapText(), error)) return -1;
  using F = SimulatedFlash;
  // Installs the kernel image into the mtd3 file and the root file system into mtd4, each padded
  // to its partition size; the second is skipped if the first fails.
  if (!installFirmware(base / "sim/mtd3.img", fwimage::Kind::kKernel, F::kKernelVersion,
                       F::kKernelSize, error) ||
      !installFirmware(base / "sim/mtd4.img", fwimage::Kind::kRootfs, F::kRootfsVersion,
                       F::kRootfsSize, error)) {
    return -1;
  }
  // The gadget module the USB bridge loads; insmod only records its name.
  if (!writeText(base.string() + "/etc/drivers/g_usbtavik.ko", "", error)) return -1;
  // Only reached once every directory, stub and file above was made.
  return 0;
}

}  // namespace tavik::sim
