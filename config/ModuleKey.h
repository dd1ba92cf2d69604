// The module's own TLS identity: an ECDSA P-256 key and a self-signed
// certificate that names the module by its Ethernet address, kept together
// as PEM text (key first, then certificate) in /flash/tavik_key. PC tools
// that know the key's fingerprint know which module they reached; the
// anonymous suite beside it stays for the tools that know nothing.
//
// Public face of config/ for the key: ConfigStore reads and writes the file
// (under its file lock); the PC tools use keyFingerprint() to name a key the
// way the module does. Pure functions, no lock, no file access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace tavik {

// "SHA256:" followed by the unpadded base64 of the SHA-256 digest of the
// key's public half in DER (SubjectPublicKeyInfo), the form ssh-keygen
// prints. "" when the key cannot be encoded.
std::string keyFingerprint(const EVP_PKEY* key);

// What a valid key file holds.
struct ModuleKeyInfo {
  std::string fingerprint;  // of the key, "SHA256:..."
  std::string subject;      // the certificate's subject, one line ("CN=...")
};

// A new P-256 key and a self-signed certificate for it, subject CN=`name`,
// valid from now on without end (the module's clock may start anywhere;
// clients pin the key, not the dates). The PEM text, or "" with the reason
// in *why.
std::string makeModuleKey(const std::string& name, std::string* why);

// True when `pem` holds a P-256 private key followed by a certificate of
// that same key, and nothing else; fills *info. False with the reason in
// *why otherwise.
bool checkModuleKey(std::string_view pem, ModuleKeyInfo* info, std::string* why);

}  // namespace tavik
