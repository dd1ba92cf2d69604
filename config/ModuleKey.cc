/*
 * Builds and checks the module's PEM identity with OpenSSL 3 calls. makeModuleKey generates a
 * P-256 key and fills a version-3 certificate with a random serial, a CN subject that is also its
 * issuer, no expiry and leaf-only extensions. It signs the certificate with SHA-256 and writes the
 * key, then the certificate, into one memory BIO. checkModuleKey reads them back in that order
 * from a single BIO and then allows only whitespace after them. OpenSSL objects are held in Owned,
 * whose Free deleter picks the matching free function, and failure reasons come from the OpenSSL
 * error queue through lastError.
 */
#include "config/ModuleKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

namespace tavik {
namespace {

// One deleter for every owned OpenSSL type: overload resolution on the pointer type picks the free
// function, so Owned<T> compiles only for the types listed here.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The module's key curve, by OpenSSL's name for it.
constexpr const char* kCurve = "prime256v1";
// "No well-defined expiration date" (RFC 5280, 4.1.2.5).
constexpr const char* kNoExpiry = "99991231235959Z";

// Only the oldest queued error goes into the message, and then the whole queue is cleared, so a
// later step never reports a stale error.
std::string lastError(const char* step) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(step) + ": " + text;
}

// A key file never carries a pass phrase: refuse to ask for one (the
// library would otherwise prompt on the terminal).
int noPassphrase(char*, int, int, void*) { return -1; }

// The context names the certificate as both issuer and subject because it signs itself.
// X509_add_ext stores its own copy, so the local extension is freed on return.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A positive 63-bit random serial number.
bool setRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Setting bit 0 of the first byte also makes the value at least 2^56, so the serial always has
  // eight significant bytes.
  bytes[0] &= 0x7F;
  bytes[0] |= 0x01;  // never zero, never negative
  Owned<BIGNUM> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return serial != nullptr && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Compares the group name the key reports with kCurve; a key that is not EC, or one on another
// curve, fails.
bool isP256(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = "";
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
    return false;
  return std::string_view(group, length) == kCurve;
}

// The memory BIO's data is not zero-terminated, so the length from BIO_get_mem_data bounds the
// copy. A subject with one entry prints as "CN=<name>".
std::string subjectLine(X509* cert) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (out == nullptr || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0)
    return "";
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, size_t(size)) : std::string();
}

// Reads byte by byte after the certificate; a second PEM block or any other trailing text makes
// the file invalid.
bool onlyWhitespaceLeft(BIO* in) {
  char c;
  while (BIO_read(in, &c, 1) == 1) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string keyFingerprint(const EVP_PKEY* key) {
  if (key == nullptr) return "";
  // With a null output pointer, i2d_PUBKEY allocates the DER itself; that buffer is freed right
  // after hashing.
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  int ok = EVP_Digest(der, size_t(size), digest, &digestSize, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return "";
  // Sized for base64 of the largest digest plus a terminator. For SHA-256, 32 bytes encode to 44
  // characters ending in one '=', which is trimmed to 43.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(text, digest, int(digestSize));
  std::string encoded(reinterpret_cast<char*>(text), size_t(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string makeModuleKey(const std::string& name, std::string* why) {
  // The key is made on the named curve in one call; the steps below use it both as the
  // certificate's public key and to sign it.
  Owned<EVP_PKEY> key(EVP_EC_gen(kCurve));
  if (key == nullptr) {
    *why = lastError("key");
    return "";
  }
  Owned<X509> cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !setRandomSerial(cert.get())) {
    *why = lastError("certificate");
    return "";
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A length of -1 makes OpenSSL take the name up to its zero byte. If any step in the chain
  // fails, the partly built certificate is freed by its Owned holder.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), kNoExpiry) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    *why = lastError("certificate");
    return "";
  }
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  // The key is written unencrypted (no cipher), then the certificate, which is the order
  // checkModuleKey reads back.
  if (out == nullptr ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    *why = lastError("PEM");
    return "";
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // The text is copied into the string before `out` frees the BIO's memory.
  return std::string(data, size_t(size));
}

bool checkModuleKey(std::string_view pem, ModuleKeyInfo* info, std::string* why) {
  // Clearing the queue first means a reason taken by lastError belongs to this check and not to
  // earlier calls.
  ERR_clear_error();
  // A read-only BIO over the caller's text, which must stay alive while `in` is used, as it does
  // within this call.
  Owned<BIO> in(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (in == nullptr) {
    *why = lastError("memory");
    return false;
  }
  // The same BIO then continues after the key, so the certificate must come next in the text.
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
  if (key == nullptr) {
    *why = lastError("no private key");
    return false;
  }
  if (!isP256(key.get())) {
    *why = "the key is not an ECDSA P-256 key";
    return false;
  }
  Owned<X509> cert(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr));
  if (cert == nullptr) {
    *why = lastError("no certificate after the key");
    return false;
  }
  // This matches the public halves. The verify that follows proves the certificate was signed by
  // this very key, that is, self-signed.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *why = "the certificate is not that of the key";
    ERR_clear_error();
    return false;
  }
  if (X509_verify(cert.get(), key.get()) != 1) {
    *why = "the certificate's signature does not verify";
    ERR_clear_error();
    return false;
  }
  if (!onlyWhitespaceLeft(in.get())) {
    *why = "more than a key and a certificate";
    return false;
  }
  info->fingerprint = keyFingerprint(key.get());
  info->subject = subjectLine(cert.get());
  // A key that cannot be fingerprinted makes the whole check fail.
  return !info->fingerprint.empty();
}

}  // namespace tavik
