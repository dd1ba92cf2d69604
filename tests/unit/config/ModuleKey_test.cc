// The module's TLS key: the fingerprint as the PC tools print it (checked
// against a key whose fingerprint the openssl command line gave), the key
// and certificate a module makes, and the key file at start: made when
// missing, kept when valid, replaced when damaged, and no key at all (but
// a running module) when the file cannot be read or written.
#include "config/ModuleKey.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/ConfigStore.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using test::ScopedSysroot;

// openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 and
// openssl req -new -x509 -subj /CN=test-module; its fingerprint from
// openssl pkey -pubout -outform DER | openssl dgst -sha256 -binary | base64.
const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgiIbLHOamIGxM/2Q5\n"
    "86zJv2G5HP6gFHzysudLuWnRTTKhRANCAASh56SfYRGY0mkx5A4T2Hy1WcdgBs7/\n"
    "obG3T8x3HG7VvnQCflltgLvHfdO0zXpnPCqUw4NzFDSROcwBzlI48KG7\n"
    "-----END PRIVATE KEY-----\n";
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhDCCASmgAwIBAgIUU5KyAjo23PJyVXTIZXrxWgjaV3IwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLdGVzdC1tb2R1bGUwIBcNMjYxMjEzMTI0NTE2WhgPMjEyNjEx\n"
    "MTkxMjQ1MTZaMBYxFDASBgNVBAMMC3Rlc3QtbW9kdWxlMFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEoeekn2ERmNJpMeQOE9h8tVnHYAbO/6Gxt0/Mdxxu1b50An5Z\n"
    "bYC7x33TtM16ZzwqlMODcxQ0kTnMAc5SOPChu6NTMFEwHQYDVR0OBBYEFEGrBKZ6\n"
    "RcTtmeHdPzFvnXqIDbBDMB8GA1UdIwQYMBaAFEGrBKZ6RcTtmeHdPzFvnXqIDbBD\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAPecsz+7/H1Eug07\n"
    "JDS9v4dJasddpcZ0G79LvQ70KQj4AiEA/91LRV2PENpEhCTmudumjRv6Vz4Ki7LD\n"
    "yI2beNFh5ro=\n"
    "-----END CERTIFICATE-----\n";
const std::string kFingerprint = "SHA256:3EGKIcUqWBV2Zv5LsHwW+KJ39wGKEX31PgZTEiboHck";
// Another P-256 key: kCertificate is not its certificate.
const std::string kOtherKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg3LvKzwhVwGpG1qgS\n"
    "OpB6imGR6Tegvf5PJeOMNr8vLMuhRANCAATfRFew42Wql8x1b/gCQ46ue23nZT1I\n"
    "y0jtJN8MtMLjRf2v501QVPmP6vGaq8azln7u3V8H9XceidDb05v3JhaX\n"
    "-----END PRIVATE KEY-----\n";

std::string pemOf(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string text(data, size_t(size));
  BIO_free(out);
  return text;
}

std::string p384Key() {
  EVP_PKEY* key = EVP_EC_gen("secp384r1");
  std::string text = pemOf(key);
  EVP_PKEY_free(key);
  return text;
}

// The certificate of a key file, parsed.
X509* certificateOf(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  EVP_PKEY_free(key);
  BIO_free(in);
  return cert;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ModuleKey, FingerprintIsThatOfTheOpensslCommandLine) {
  ModuleKeyInfo info;
  std::string why;
  ASSERT_TRUE(checkModuleKey(kKey + kCertificate, &info, &why)) << why;
  EXPECT_EQ(info.fingerprint, kFingerprint);
  EXPECT_EQ(info.subject, "CN=test-module");
}

TEST(ModuleKey, AMadeKeyIsAP256KeyWithItsSelfSignedCertificateNamingTheModule) {
  std::string why;
  const std::string pem = makeModuleKey("00:1B:2C:3D:4E:5F", &why);
  ASSERT_FALSE(pem.empty()) << why;
  ModuleKeyInfo info;
  ASSERT_TRUE(checkModuleKey(pem, &info, &why)) << why;
  EXPECT_EQ(info.subject, "CN=00:1B:2C:3D:4E:5F");
  X509* cert = certificateOf(pem);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(keyFingerprint(X509_get0_pubkey(cert)), info.fingerprint);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  // Valid from now on without end: a module's clock may be anywhere.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(cert)))),
            "99991231235959Z");
  EXPECT_EQ(X509_check_ca(cert), 0);
  X509_free(cert);
  // Every module its own key.
  ModuleKeyInfo second;
  ASSERT_TRUE(checkModuleKey(makeModuleKey("00:1B:2C:3D:4E:5F", &why), &second, &why)) << why;
  EXPECT_NE(second.fingerprint, info.fingerprint);
}

TEST(ModuleKey, DamagedKeyFilesAreRefusedWithTheirReason) {
  std::string broken = kKey + kCertificate;
  broken[broken.rfind("ro=") - 1] ^= 0x01;  // a bit of the signature
  struct Case {
    const char* what;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"text", "not a key at all\n"},
      {"key without certificate", kKey},
      {"certificate of another key", kOtherKey + kCertificate},
      {"signature changed", broken},
      {"more after the certificate", kKey + kCertificate + kCertificate},
      {"P-384 key", p384Key() + kCertificate},
      {"certificate before the key", kCertificate + kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleKeyInfo info;
    std::string why;
    EXPECT_FALSE(checkModuleKey(c.pem, &info, &why));
    EXPECT_FALSE(why.empty());
  }
}

class ModuleKeyFile : public ::testing::Test {
 protected:
  std::string keyPath() const { return root_.path(ConfigStore::kKeyFile); }
  ConfigStore::KeyLoad load(std::string* detail) { return store_.loadModuleKey("00:1B:2C:3D:4E:5F", detail); }

  ScopedSysroot root_;
  ConfigStore store_;
};

TEST_F(ModuleKeyFile, MadeWhenMissingReadableByRootOnlyAndKeptAfterwards) {
  // A power cut in an earlier write left a temporary file open to everyone.
  ASSERT_TRUE(test::writeFile(keyPath() + ".new", "old"));
  ::chmod((keyPath() + ".new").c_str(), 0666);
  std::string detail;
  ASSERT_EQ(load(&detail), ConfigStore::KeyLoad::kMade) << detail;
  const std::string made = test::readFile(keyPath());
  EXPECT_EQ(made, store_.moduleKey());
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_FALSE(test::fileExists(keyPath() + ".new"));
  EXPECT_EQ(detail, store_.moduleKeyInfo().fingerprint + " (CN=00:1B:2C:3D:4E:5F)");

  ConfigStore again;
  ASSERT_EQ(again.loadModuleKey("00:99:99:99:99:99", &detail), ConfigStore::KeyLoad::kLoaded);
  EXPECT_EQ(again.moduleKey(), made);
  EXPECT_EQ(again.moduleKeyInfo().fingerprint, store_.moduleKeyInfo().fingerprint);
}

TEST_F(ModuleKeyFile, AValidFileIsUsedAsItIs) {
  ASSERT_TRUE(test::writeFile(keyPath(), kKey + kCertificate));
  std::string detail;
  ASSERT_EQ(load(&detail), ConfigStore::KeyLoad::kLoaded) << detail;
  EXPECT_EQ(store_.moduleKeyInfo().fingerprint, kFingerprint);
  EXPECT_EQ(detail, kFingerprint + " (CN=test-module)");
  EXPECT_EQ(test::readFile(keyPath()), kKey + kCertificate);
}

TEST_F(ModuleKeyFile, ADamagedFileIsReplacedByANewKey) {
  for (const std::string& damaged : {std::string(), std::string("garbage\n"), kOtherKey + kCertificate,
                                     std::string(ConfigStore::kMaxKeyFile + 1, '\n')}) {
    SCOPED_TRACE(damaged.size());
    ASSERT_TRUE(test::writeFile(keyPath(), damaged));
    ConfigStore store;
    std::string detail;
    ASSERT_EQ(store.loadModuleKey("00:1B:2C:3D:4E:5F", &detail), ConfigStore::KeyLoad::kReplaced);
    EXPECT_NE(detail.find("; new key " + store.moduleKeyInfo().fingerprint), std::string::npos) << detail;
    EXPECT_EQ(test::readFile(keyPath()), store.moduleKey());
    ModuleKeyInfo info;
    std::string why;
    EXPECT_TRUE(checkModuleKey(test::readFile(keyPath()), &info, &why)) << why;
    EXPECT_EQ(modeOf(keyPath()), 0600u);
  }
}

TEST_F(ModuleKeyFile, NoKeyWhenTheFileCannotBeReadOrWritten) {
  // Cannot be read: left alone, as a damaged record is.
  std::filesystem::create_directories(keyPath());
  std::string detail;
  EXPECT_EQ(load(&detail), ConfigStore::KeyLoad::kFailed);
  EXPECT_NE(detail.find("cannot read /flash/tavik_key"), std::string::npos) << detail;
  EXPECT_TRUE(store_.moduleKey().empty());
  EXPECT_TRUE(std::filesystem::is_directory(keyPath()));

  // Cannot be written: no key this run rather than one that changes at
  // every start.
  std::filesystem::remove_all(root_.path("/flash"));
  EXPECT_EQ(load(&detail), ConfigStore::KeyLoad::kFailed);
  EXPECT_NE(detail.find("cannot write /flash/tavik_key"), std::string::npos) << detail;
  EXPECT_TRUE(store_.moduleKey().empty());
  EXPECT_TRUE(store_.moduleKeyInfo().fingerprint.empty());
}

}  // namespace
}  // namespace tavik
