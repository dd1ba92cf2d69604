// The device scheme tavik://ADDRESS[:PORT][?OPTIONS] (the CUPS backend's
// device URI): listing finds modules by the discovery broadcast (and at
// the addresses the user gave), opening reaches the module and opens its
// printer through the one printer session every PC program prints with.
// The open session is the device's data: the card driver prints whole
// cards through it (sessionOf), never raw bytes. Internal to
// tools/printer-app.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

#include "tools/client/PrinterSession.h"

namespace tavik::printerapp {

inline constexpr char kScheme[] = "tavik";

// Registers the scheme with PAPPL; `addresses` are of modules behind a
// router, asked beside the broadcast (or alone, without `broadcast`: a
// machine whose network must not hear the query). Call once, before the
// system runs.
void addModuleScheme(const std::vector<std::string>& addresses, bool broadcast = true);

// Where to send discovery queries: each interface's broadcast (unless
// switched off) and the addresses given.
std::vector<std::string> discoveryTargets();

// The session of an open tavik:// device (null for another device).
client::PrinterSession* sessionOf(pappl_device_t* device);

// The module target a device URI names; false with *error for a URI that
// is not tavik://.
bool targetOf(const std::string& uri, client::ModuleTarget* target, std::string* error);

// The device ID PAPPL keeps for a module's printer.
std::string deviceIdFor(const std::string& printerId);

}  // namespace tavik::printerapp
