/*
 * Turns a tavik device URI into a DeviceUri: the module's host, a port only when one is written,
 * and the query options tls, timeout and pin. parseDeviceUri first reshapes the text so libcups's
 * httpSeparateURI can split it. It then refuses another scheme, an empty host or any user part,
 * and hands each name=value pair of the query to applyOption, which sets one field or writes its
 * reason to error and returns false.
 */
#include "tools/cups/DeviceUri.h"

#include <cups/http.h>

#include <cstdlib>

#include "tools/client/KnownModules.h"

namespace tavik::cups {
namespace {

// The timeout error message spells this number out too, so both change together.
constexpr int kMaxTimeoutSeconds = 86400;

bool applyOption(const std::string& name, const std::string& value, DeviceUri* out,
                 std::string* error) {
  if (name == "tls") {
    // Anything else, an empty value included, is refused: the comma expression stores the message
    // and yields false.
    if (value == "auto") out->tls = TlsMode::kAuto;
    else if (value == "yes" || value == "on" || value == "true") out->tls = TlsMode::kOn;
    else if (value == "no" || value == "off" || value == "false") out->tls = TlsMode::kOff;
    else if (value == "anonymous") out->tls = TlsMode::kAnonymous;
    else return *error = "tls must be auto, yes, no or anonymous", false;
    return true;
  }
  if (name == "timeout") {
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 10);
    // strtol stops at the first non-digit, so "30s" leaves end short of the terminator and is
    // refused; "0" and "86401" fall outside the range.
    if (value.empty() || *end != '\0' || v < 1 || v > kMaxTimeoutSeconds)
      return *error = "timeout must be a number of seconds from 1 to 86400", false;
    out->timeoutSeconds = int(v);
    return true;
  }
  if (name == "pin") {
    if (!client::validFingerprint(value))
      return *error = "pin must be the module's key as SHA256: and 43 characters", false;
    out->pin = value;
    return true;
  }
  *error = "unknown option " + name + " (tls, timeout, pin)";
  return false;
}

}  // namespace

bool parseDeviceUri(const std::string& text, DeviceUri* out, std::string* error) {
  // libcups wants a path between the address and the options:
  // tavik://host:port?x=y reads as tavik://host:port/?x=y.
  std::string uri = text;
  const size_t schemeEnd = uri.find("://");
  if (schemeEnd != std::string::npos) {
    const size_t end = uri.find_first_of("/?", schemeEnd + 3);
    if (end != std::string::npos && uri[end] == '?') uri.insert(end, "/");
  }
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return *error = "malformed device URI", false;
  if (std::string(scheme) != "tavik") return *error = "the URI scheme must be tavik", false;
  if (host[0] == '\0') return *error = "the URI names no module", false;
  // No account belongs in a URI: CUPS shows URIs and writes them to its logs.
  if (user[0] != '\0')
    return *error = "no user or password in the URI: give the account to CUPS (AuthInfoRequired)",
           false;
  // Fields are filled in a local copy, so out stays untouched whenever a check fails.
  DeviceUri parsed;
  parsed.host = host;
  // httpSeparateURI gives the scheme's default port when none is written;
  // tavik has none, so only a written port is taken.
  const std::string rest = uri.substr(uri.find("://") + 3);
  const size_t hostEnd = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, hostEnd);
  // An IPv6 literal such as [::1] holds colons but ends in ']', so it gets no port; [::1]:7000
  // ends in a digit and takes 7000.
  if (authority.find(':') != std::string::npos && authority.back() != ']') parsed.port = port;
  std::string query;
  const size_t q = std::string(resource).find('?');
  if (q != std::string::npos) query = std::string(resource).substr(q + 1);
  size_t start = 0;
  // Two '&' in a row give an empty item, which has no '=' and is refused; a repeated option
  // overrides the earlier one.
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(start, amp - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return *error = "option " + item + " has no value", false;
    if (!applyOption(item.substr(0, eq), item.substr(eq + 1), &parsed, error)) return false;
    start = amp + 1;
  }
  // Checked after the whole query, so pin before or after tls=no is refused alike.
  if (!parsed.pin.empty() && (parsed.tls == TlsMode::kOff || parsed.tls == TlsMode::kAnonymous))
    return *error = "pin checks the module's key over TLS: not with tls=no or tls=anonymous",
           false;
  *out = parsed;
  return true;
}

}  // namespace tavik::cups
