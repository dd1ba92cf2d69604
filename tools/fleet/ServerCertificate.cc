/*
 * Gives the HTTPS server its TLS context from a PEM certificate and key, making a self-signed
 * P-256 pair first when none is kept or the kept one is close to expiry. loadOrMake() decides
 * whether a pair must be made. If so, makePair() builds both in memory and writeFile() replaces
 * each file through a temporary one. load() then builds the context and the SHA-256 fingerprint.
 * context_ and fingerprint_ change only when load() succeeds.
 */
#include "tools/fleet/ServerCertificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace tavik::fleet {
namespace {

// Lets unique_ptr free OpenSSL objects with their own free function.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports only the first queued OpenSSL error and clears the rest, so a later message never picks
// up a stale one. It returns `what` alone when nothing is queued.
std::string sslError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return what + " (" + text + ")";
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext keeps its own copy, so this one is freed either way.
  X509_EXTENSION_free(ext);
  return ok;
}

// The names a browser may reach the dashboard by: localhost, this PC's
// name, and the listening address when it is one.
std::string altNames(const std::string& address) {
  // The result is a comma-separated list in OpenSSL's config syntax. A host name holding ',' or
  // ':' would break that syntax, so such a name is left out.
  std::string names = "DNS:localhost,IP:127.0.0.1";
  char host[HOST_NAME_MAX + 1] = "";
  if (::gethostname(host, sizeof host) == 0 && host[0] != '\0' && std::strcmp(host, "localhost") != 0 &&
      std::strpbrk(host, ",:") == nullptr)
    names += std::string(",DNS:") + host;
  in_addr v4{};
  in6_addr v6{};
  // The wildcard addresses and IPv4 loopback add nothing. Any other literal IPv4 or IPv6 address
  // is named, and a host name given as the address is not.
  if (address != "0.0.0.0" && address != "127.0.0.1" && inet_pton(AF_INET, address.c_str(), &v4) == 1)
    names += ",IP:" + address;
  else if (address != "::" && inet_pton(AF_INET6, address.c_str(), &v6) == 1)
    names += ",IP:" + address;
  return names;
}

// A P-256 key and a certificate for it, valid from now for kValidDays.
bool makePair(const std::string& address, std::string* keyPem, std::string* certPem,
              std::string* error) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (key == nullptr || cert == nullptr) {
    *error = sslError("cannot make a key for HTTPS");
    return false;
  }
  // A 128-bit random serial. Clearing the top bit keeps the big-endian number positive, as
  // certificate serials must be.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    *error = "no random bytes for the certificate";
    return false;
  }
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  char host[HOST_NAME_MAX + 1] = "this PC";
  ::gethostname(host, sizeof host);
  // gethostname may leave a truncated name without a terminator.
  host[HOST_NAME_MAX] = '\0';
  const std::string cn = std::string("tavik-fleet on ") + host;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Each step runs only if the one before it succeeded, and the first failure skips the rest and
  // the signing. The validity runs from now to now + 825 × 86400 seconds.
  if (!serialSet || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(ServerCertificate::kValidDays) * 86400L) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_alt_name, altNames(address)) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    *error = sslError("cannot make a certificate for HTTPS");
    return false;
  }
  // Both are written to memory first, so nothing reaches disk unless key and certificate are
  // complete. The key PEM is unencrypted.
  Bio k(BIO_new(BIO_s_mem())), c(BIO_new(BIO_s_mem()));
  if (k == nullptr || c == nullptr ||
      PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(c.get(), cert.get()) != 1) {
    *error = sslError("cannot write the HTTPS certificate");
    return false;
  }
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated; the returned length bounds the copy.
  long n = BIO_get_mem_data(k.get(), &data);
  keyPem->assign(data, size_t(n));
  n = BIO_get_mem_data(c.get(), &data);
  certPem->assign(data, size_t(n));
  return true;
}

// Written beside its place and renamed over it: a crash leaves the old
// file or the new one, never half of one.
bool writeFile(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
  const std::string temp = path + ".new";
  // The mode given to open applies only to a newly created file and is reduced by the umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  // fchmod sets the exact mode even on a leftover temp file. fsync makes the bytes durable before
  // the rename makes them visible under the real name.
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
            ::fsync(fd) == 0;
  // The file is closed whatever happened, and a failed close also counts as failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Whether the certificate in `file` ends within kRenewDays.
bool endsSoon(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  // A missing or unparsable file counts as not ending soon, so no new pair is made over it.
  if (f == nullptr) return false;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (cert == nullptr) return false;  // load() says what is wrong with it
  time_t soon = std::time(nullptr) + time_t(ServerCertificate::kRenewDays) * 86400;
  // True when notAfter is before now plus kRenewDays. A fresh 825-day certificate is replaced at
  // the first start after about day 795.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) < 0;
}

}  // namespace

ServerCertificate::~ServerCertificate() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

// Builds a fresh context and keeps it only when every step succeeds. On failure the earlier
// context and fingerprint stay in place.
bool ServerCertificate::load(const std::string& certFile, const std::string& keyFile,
                             std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *error = sslError("no TLS context");
    return false;
  }
  // TLS 1.2 or newer, no renegotiation, and the server's cipher order wins.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    *error = sslError("cannot read the certificate " + certFile);
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = sslError("cannot read the key " + keyFile);
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "the key " + keyFile + " is not that of the certificate " + certFile;
  } else {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &size) != 1) {
      *error = sslError("cannot take the certificate's fingerprint");
    } else {
      std::string text;
      char hex[4];
      for (unsigned int i = 0; i < size; ++i) {
        // Uppercase hex pairs joined by ':'. hex holds ":AB" and its terminator, so SHA-256's 32
        // bytes give 95 characters.
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
        text += hex;
      }
      if (context_ != nullptr) SSL_CTX_free(context_);
      context_ = ctx;
      fingerprint_ = text;
      ERR_clear_error();
      return true;
    }
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return false;
}

bool ServerCertificate::loadOrMake(const std::string& dir, const std::string& address,
                                   std::string* error) {
  namespace fs = std::filesystem;
  const std::string certFile = dir + "/" + kCertFile;
  const std::string keyFile = dir + "/" + kKeyFile;
  std::error_code ec;
  // An error from exists() counts as the file being absent.
  const bool haveCert = fs::exists(certFile, ec), haveKey = fs::exists(keyFile, ec);
  // A lone file is never overwritten, since a new pair would replace the other half.
  if (haveCert != haveKey) {
    *error = "only one of " + certFile + " and " + keyFile +
             " is there: remove it to have a new pair made";
    return false;
  }
  made_ = false;
  if (!haveCert || endsSoon(certFile)) {
    // A folder made here is this PC user's alone.
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    std::string keyPem, certPem;
    // The key is written before the certificate, and the first failure stops with its reason.
    if (!makePair(address, &keyPem, &certPem, error) ||
        !writeFile(keyFile, keyPem, 0600, error) || !writeFile(certFile, certPem, 0644, error))
      return false;
    made_ = true;
  }
  // A freshly made pair goes through the same load as a kept one.
  return load(certFile, keyFile, error);
}

}  // namespace tavik::fleet
