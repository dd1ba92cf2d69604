// Settings records by field name, as tavikctl shows and edits them.
#include "config/RecordFields.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/ConfigRecords.h"

namespace tavik {
namespace {

// Copies the object's raw bytes, padding included, so the vector is exactly sizeof the record.
// That is the one whole record that describeRecord, setRecordField and recordOutOfRange take.
template <typename Record>
std::vector<uint8_t> bytesOf(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

TEST(RecordFields, DescribesEveryFieldInRecordOrder) {
  const RecordKind* svc = recordKind("svc");
  ASSERT_NE(svc, nullptr);
  // The service record made from the factory defaults has 11 fields. They come back as name and
  // value pairs in the order of the record, with numbers shown in decimal.
  auto fields = describeRecord(*svc, bytesOf(defaultServiceConfig()));
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"spool_port", "9100"}));
  EXPECT_EQ(fields[8], (std::pair<std::string, std::string>{"sdk_port", "11110"}));
  EXPECT_EQ(fields[10].first, "log_level");
  // The kind is looked up here as "system", where the other tests use "sys". The pointer is used
  // without a null check, so a failed lookup would crash this test rather than fail it.
  auto sys = describeRecord(*recordKind("system"), bytesOf(defaultSystemConfig()));
  ASSERT_EQ(sys.size(), 4u);
  EXPECT_EQ(sys[1], (std::pair<std::string, std::string>{"ip", "192.168.0.223"}));
  // Anything but one whole record describes nothing.
  EXPECT_TRUE(describeRecord(*svc, std::vector<uint8_t>(43)).empty());
  // The lookup matches the whole kind name, so a name that only starts with "svc" gives no kind.
  EXPECT_EQ(recordKind("svcx"), nullptr);
}

// Each case starts from an all-zero record of the kind's size. Accepted values include negatives
// and hexadecimal ("0x10"). Refused values include a missing or empty value, trailing characters,
// an unknown field, 4294967296 (one past the 32-bit range) and malformed or out-of-range dotted
// quads.
TEST(RecordFields, SetsNamedFieldsAndRefusesBadOnes) {
  struct Case {
    const char* kind;
    const char* assignment;
    bool ok;
    // With the default "", find() returns 0, so a case without an expected message checks only
    // that some error text was given.
    const char* says = "";  // part of the refusal
  } cases[] = {
      {"svc", "sdk_port=11112", true},   {"svc", "log_level=-1", true},
      {"svc", "spool_timeout=0x10", true}, {"sys", "ip=10.0.0.5", true},
      {"svc", "sdk_port", false},        {"svc", "sdk_port=", false},
      {"svc", "sdk_port=12ab", false},   {"svc", "nope=1", false},
      {"svc", "sdk_port=4294967296", false}, {"sys", "ip=10.0.0.256", false},
      {"sys", "ip=10.0.0", false},       {"sys", "ip=10.0.0.5x", false},
      {"ocp", "port=2323", true},
      // Ranges: a port the module would listen on cut to 16 bits (or any
      // free port for 0), on/off fields other than 0 and 1.
      {"svc", "sdk_port=70000", false, "sdk_port must be 1 to 65535, not 70000"},
      {"svc", "spool_port=0", false, "spool_port must be 1 to 65535, not 0"},
      {"ocp", "port=65536", false, "port must be 1 to 65535, not 65536"},
      {"svc", "usb_spool=2", false, "usb_spool must be 0 or 1, not 2"},
      {"ocp", "eject_on_close=-1", false, "eject_on_close must be 0 or 1, not -1"},
      {"sys", "dhcp=2", false, "dhcp must be 0 or 1, not 2"},
      {"svc", "sdk_port=65535", true}, {"svc", "spool_port=1", true},
      {"svc", "net_sdk=0", true},      {"svc", "sdk_timeout=-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.assignment);
    const RecordKind* k = recordKind(c.kind);
    ASSERT_NE(k, nullptr);
    std::vector<uint8_t> bytes(k->size, 0);
    std::vector<uint8_t> before = bytes;
    std::string error;
    EXPECT_EQ(setRecordField(*k, c.assignment, &bytes, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      // A refused assignment must leave every byte untouched, so a bad edit never half-changes a
      // record.
      EXPECT_EQ(bytes, before);
    }
  }
  // This is the same assignment applied to the factory defaults. Only sdk_port changes and
  // spool_port keeps its 9100, so the write lands on the named field alone.
  ServiceConfig s = defaultServiceConfig();
  std::vector<uint8_t> bytes = bytesOf(s);
  std::string error;
  ASSERT_TRUE(setRecordField(*recordKind("svc"), "sdk_port=11112", &bytes, &error));
  // The edited bytes are copied back into the struct to read the fields the way the rest of the
  // code sees them.
  std::memcpy(&s, bytes.data(), sizeof s);
  EXPECT_EQ(s.sdk_port, 11112);
  EXPECT_EQ(s.spool_port, 9100);
}

// A whole record as read from the module, before it is sent back: the
// module's own rule (a disabled service's port is not looked at).
TEST(RecordFields, FindsTheFieldOutOfRangeInAWholeRecord) {
  struct Case {
    const char* what;
    const char* kind;
    std::vector<uint8_t> bytes;
    // When this is "", the record is expected to pass, and the error text is not compared.
    const char* field;  // "": sound
    const char* error;
  };
  // Port 0 with the SDK service on is out of range. The same port with net_sdk 0 passes, because
  // the port of a disabled service is not checked.
  ServiceConfig oldSdk = defaultServiceConfig();
  oldSdk.sdk_port = 0;
  ServiceConfig sdkOff = oldSdk;
  sdkOff.net_sdk = 0;
  OcpConfig ocpLogin = defaultOcpConfig();
  ocpLogin.login = 3;
  SystemConfig dhcp = defaultSystemConfig();
  dhcp.dhcp = -1;
  const Case cases[] = {
      {"factory services", "svc", bytesOf(defaultServiceConfig()), "", ""},
      {"factory OCP", "ocp", bytesOf(defaultOcpConfig()), "", ""},
      {"SDK port 0", "svc", bytesOf(oldSdk), "sdk_port", "sdk_port must be 1 to 65535, not 0"},
      {"SDK port 0, SDK off", "svc", bytesOf(sdkOff), "", ""},
      {"OCP login 3", "ocp", bytesOf(ocpLogin), "login", "login must be 0 or 1, not 3"},
      {"dhcp -1", "sys", bytesOf(dhcp), "dhcp", "dhcp must be 0 or 1, not -1"},
      {"not one record", "svc", std::vector<uint8_t>(43, 0xFF), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string field, error;
    // recordOutOfRange returns true exactly when some field is out of range. A wrong-sized buffer
    // (the 43 bytes of 0xFF) reports nothing rather than an error.
    EXPECT_EQ(recordOutOfRange(*recordKind(c.kind), c.bytes, &field, &error), *c.field != '\0');
    if (*c.field != '\0') {
      EXPECT_EQ(field, c.field);
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace tavik
