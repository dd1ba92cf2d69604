// The backend's device URI: tavik://ADDRESS[:PORT][/][?OPTION=VALUE&...].
// Internal to tools/cups.
//
// Options, in the style of CUPS's own network backends:
//   tls=auto|yes|no|anonymous
//                     TLS on the SDK port: auto (default) asks the module by
//                     discovery which port it serves and whether with TLS.
//                     TLS checks the module's key: the key met first is kept
//                     in the backend's known modules and a changed key stops
//                     the queue. anonymous: TLS without knowing the module
//                     (modules without a key of their own)
//   pin=SHA256:...    the module's key must be this one (tavikctl admin
//                     fingerprint shows it); no known modules needed
//   timeout=SECONDS   how long a module that does not answer is tried before
//                     the job is handed back to CUPS to retry (default 30)
// An account for a module that asks for one comes from CUPS
// (AuthInfoRequired username,password), never from the URI.
#pragma once

#include <string>

namespace tavik::cups {

enum class TlsMode { kAuto, kOn, kOff, kAnonymous };

struct DeviceUri {
  std::string host;
  int port = 0;  // 0: the module's SDK port (discovery, else the default)
  TlsMode tls = TlsMode::kAuto;
  int timeoutSeconds = 30;
  std::string pin;  // "SHA256:..." or ""
};

// Parses a device URI; false with a reason for another scheme, a missing
// host, user information (no password belongs in a URI) or a bad option.
bool parseDeviceUri(const std::string& uri, DeviceUri* out, std::string* error);

}  // namespace tavik::cups
