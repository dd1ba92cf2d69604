#include "framework/SP_OpensslChannel.h"

#include <errno.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

#include "framework/SP_Buffer.h"
#include "framework/SP_IOUtils.h"
#include "framework/SP_Log.h"
#include "framework/SP_Session.h"

namespace {

const char kCipher[] = "ADH-AES128-SHA";
// With a certificate: the anonymous suite as before, then forward-secret
// ECDSA suites, which exist at TLS 1.2 only (a TLS 1.0 client can agree on
// nothing but the anonymous suite). ChaCha20 is there for CPUs without AES
// instructions, such as the module's.
const char kCipherWithCertificate[] =
    "ADH-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384";
// The anonymous suite's code in a client hello.
const unsigned char kAnonymousSuite[] = {0x00, 0x34};

// Runs on the first client hello, before the version is chosen. A client
// that offers the anonymous suite is an older PC tool (or one that asked
// for it): it keeps the versions it always had, so TLS 1.3 (which has no
// anonymous suite, and whose certificate it never asked for) stays out of
// its handshake.
int holdAnonymousClientsToTls12(SSL* ssl, int*, void*) {
  if (SSL_client_hello_isv2(ssl)) {
    SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  const unsigned char* suites = nullptr;
  size_t size = SSL_client_hello_get0_ciphers(ssl, &suites);
  for (size_t i = 0; i + 1 < size; i += 2) {
    if (suites[i] == kAnonymousSuite[0] && suites[i + 1] == kAnonymousSuite[1]) {
      SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
      break;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The private key and then the certificate from PEM text; false when
// either is missing. A pass phrase is never asked for.
bool readKeyAndCertificate(const char* pem, size_t size, EVP_PKEY** key, X509** cert) {
  auto noPassphrase = [](char*, int, int, void*) -> int { return -1; };
  BIO* in = BIO_new_mem_buf(pem, static_cast<int>(size));
  if (in == nullptr) return false;
  *key = PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr);
  *cert = *key != nullptr ? PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr) : nullptr;
  BIO_free(in);
  return *key != nullptr && *cert != nullptr;
}

void errorText(char* text, size_t size) {
  ERR_error_string_n(ERR_get_error(), text, size);
}

// The RFC 7919 ffdhe2048 group by name. A 512-bit group would let anyone
// on the network path recover the session keys (and the administrator
// passwords sent over the admin port).
EVP_PKEY* newDhGroup() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  if (pctx == nullptr) return nullptr;
  EVP_PKEY* pkey = nullptr;
  char group[] = "ffdhe2048";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_construct_end()};
  if (EVP_PKEY_fromdata_init(pctx) <= 0 || EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) <= 0) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  return pkey;
}

}  // namespace

SP_OpensslChannelFactory::~SP_OpensslChannelFactory() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

int SP_OpensslChannelFactory::setUp() {
  char text[256];
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_WARNING, "SSL_CTX_new fail, %s", text);
    return -1;
  }
  // TLS 1.0 stays for the older PC tools; nothing below it, nothing that
  // would drop the anonymous suite (TLS 1.3 has none).
  SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  // The anonymous suite and TLS 1.0 are below every higher security level;
  // lowered on this context only.
  SSL_CTX_set_security_level(ctx_, 0);
  // Many clients end their sending side with a plain FIN and no
  // close_notify (a socket shutdown, or their exit). That ends their input
  // like close_notify does: what arrived is handled and every reply
  // written. Without this option the read reports "unexpected eof", a
  // fatal alert goes out and the replies are lost.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 | SSL_OP_NO_RENEGOTIATION |
                                SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One socket read takes a whole record (and what follows it) instead of
  // a read for the 5-byte record header and another for the body.
  SSL_CTX_set_read_ahead(ctx_, 1);

  int failed = 0;
  EVP_PKEY* dh = newDhGroup();
  if (dh == nullptr || SSL_CTX_set0_tmp_dh_pkey(ctx_, dh) != 1) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_WARNING, "SSL_CTX_set_tmp_dh fail, %s", text);
    if (dh != nullptr) EVP_PKEY_free(dh);
    failed = 1;
  }
  if (SSL_CTX_set_cipher_list(ctx_, kCipher) != 1) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_WARNING, "SSL_CTX_set_cipher_list fail, %s", text);
    return -1;
  }
  return failed ? -1 : 0;
}

int SP_OpensslChannelFactory::setCertificate(const char* pem, size_t size) {
  char text[256] = "context not set up";
  if (ctx_ == nullptr) {
    sp_syslog(LOG_WARNING, "SSL_CTX_use_cert_and_key fail, %s", text);
    return -1;
  }
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // use_cert_and_key checks that the key is the certificate's before it
  // installs either, so a bad pair leaves the context as it was.
  bool ok = readKeyAndCertificate(pem, size, &key, &cert) &&
            SSL_CTX_use_cert_and_key(ctx_, cert, key, nullptr, 1) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!ok) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_WARNING, "SSL_CTX_use_cert_and_key fail, %s", text);
    return -1;
  }
  if (SSL_CTX_set_cipher_list(ctx_, kCipherWithCertificate) != 1) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_WARNING, "SSL_CTX_set_cipher_list fail, %s", text);
    SSL_CTX_set_cipher_list(ctx_, kCipher);
    return -1;
  }
  SSL_CTX_set_client_hello_cb(ctx_, holdAnonymousClientsToTls12, nullptr);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  // The PC tools never resume a session: tickets would only cost the
  // module a little CPU and a few writes per handshake.
  SSL_CTX_set_num_tickets(ctx_, 0);
  return 0;
}

SP_IOChannel* SP_OpensslChannelFactory::newChannel() { return new SP_OpensslChannel(ctx_); }

SP_OpensslChannel::SP_OpensslChannel(SSL_CTX* ctx) : ctx_(ctx) {}

SP_OpensslChannel::~SP_OpensslChannel() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int SP_OpensslChannel::attach(int socket) {
  char text[256];
  ERR_clear_error();
  if (ctx_ == nullptr || (ssl_ = SSL_new(ctx_)) == nullptr || SSL_set_fd(ssl_, socket) != 1) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_EMERG, "SSL_accept fail, %s", text);
    return -1;
  }
  SP_IOUtils::setBlocking(socket);
  // The handshake reads record by record: a TLS 1.3 client sends its first
  // request right behind its Finished, and bytes read ahead into the TLS
  // layer here would wait for a socket readiness that never comes.
  SSL_set_read_ahead(ssl_, 0);
  if (SSL_accept(ssl_) < 1) {
    errorText(text, sizeof(text));
    sp_syslog(LOG_EMERG, "SSL_accept fail, %s", text);
    return -1;
  }
  SSL_set_read_ahead(ssl_, 1);
  SP_IOUtils::setNonBlocking(socket);
  sp_syslog(LOG_NOTICE, "SSL connection using %s", SSL_get_cipher(ssl_));

  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) {
    sp_syslog(LOG_WARNING, "Client does not have certificate");
    return 0;
  }
  sp_syslog(LOG_NOTICE, "Client certificate:");
  char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  sp_syslog(LOG_NOTICE, "subject: %s", subject != nullptr ? subject : "");
  OPENSSL_free(subject);
  char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
  sp_syslog(LOG_NOTICE, "issuer: %s", issuer != nullptr ? issuer : "");
  OPENSSL_free(issuer);
  X509_free(cert);
  return 0;
}

int SP_OpensslChannel::readInto(SP_Session* session) {
  if (ssl_ == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  int total = 0;
  for (;;) {
    char data[4096];
    std::memset(data, 0, sizeof(data));
    ERR_clear_error();
    int n = SSL_read(ssl_, data, sizeof(data));
    if (n > 0) {
      session->inputBuffer()->append(data, n);
      total += n;
      // The loop hears only of socket readiness: take what the TLS layer
      // already holds now, decrypted or read ahead.
      if (SSL_has_pending(ssl_) == 1) continue;
      return total;
    }
    if (total > 0) return total;
    int reason = SSL_get_error(ssl_, n);
    if (n == 0 || reason == SSL_ERROR_ZERO_RETURN) {
      errno = 0;
      return 0;
    }
    char text[4096];
    errorText(text, sizeof(text));
    sp_syslog(LOG_EMERG, "SSL_read fail, %s", text);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;  // only waiting for the rest of a record
      return n;
    }
    if (errno == 0 || errno == EAGAIN) errno = EIO;
    return n;
  }
}

int SP_OpensslChannel::writeVector(const struct iovec* ranges, int count) {
  if (ssl_ == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  int total = 0;
  for (int i = 0; i < count; ++i) {
    int len = static_cast<int>(ranges[i].iov_len);
    ERR_clear_error();
    int n = SSL_write(ssl_, ranges[i].iov_base, len);
    if (n > 0) total += n;
    if (n != len) {
      if (n <= 0) {
        int reason = SSL_get_error(ssl_, n);
        if (reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ) {
          errno = EAGAIN;
        } else if (errno == 0 || errno == EAGAIN) {
          errno = EPIPE;
        }
      }
      break;
    }
  }
  return total;
}
