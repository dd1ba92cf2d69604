// Settings records by field name, as tavikctl shows and edits them.
#include "tools/client/RecordFields.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/ConfigRecords.h"

namespace tavik::client {
namespace {

// Copies the record's raw bytes, padding included, as describeRecord and setRecordField expect
// them.
template <typename Record>
std::vector<uint8_t> bytesOf(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

// Fields come back as name and text pairs in the record's own order: 11 for svc, 4 for system.
TEST(RecordFields, DescribesEveryFieldInRecordOrder) {
  const RecordKind* svc = recordKind("svc");
  ASSERT_NE(svc, nullptr);
  auto fields = describeRecord(*svc, bytesOf(defaultServiceConfig()));
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"spool_port", "9100"}));
  EXPECT_EQ(fields[8], (std::pair<std::string, std::string>{"sdk_port", "11110"}));
  EXPECT_EQ(fields[10].first, "log_level");
  // The result of recordKind is dereferenced without a null check here.
  auto sys = describeRecord(*recordKind("system"), bytesOf(defaultSystemConfig()));
  ASSERT_EQ(sys.size(), 4u);
  EXPECT_EQ(sys[1], (std::pair<std::string, std::string>{"ip", "192.168.0.223"}));
  // Anything but one whole record describes nothing.
  EXPECT_TRUE(describeRecord(*svc, std::vector<uint8_t>(43)).empty());
  // Names match whole: "svcx" finds nothing although "svc" exists.
  EXPECT_EQ(recordKind("svcx"), nullptr);
}

// Accepted: plain decimal, a negative number and hex. Refused: a missing or empty value, trailing
// letters, an unknown field, and 4294967296, one past the largest 32-bit value. An address is
// refused when an octet is above 255, a part is missing or a character follows.
TEST(RecordFields, SetsNamedFieldsAndRefusesBadOnes) {
  struct Case {
    const char* kind;
    const char* assignment;
    bool ok;
  } cases[] = {
      {"svc", "sdk_port=11112", true},   {"svc", "log_level=-1", true},
      {"svc", "spool_timeout=0x10", true}, {"sys", "ip=10.0.0.5", true},
      {"svc", "sdk_port", false},        {"svc", "sdk_port=", false},
      {"svc", "sdk_port=12ab", false},   {"svc", "nope=1", false},
      {"svc", "sdk_port=4294967296", false}, {"sys", "ip=10.0.0.256", false},
      {"sys", "ip=10.0.0", false},       {"sys", "ip=10.0.0.5x", false},
      {"ocp", "port=2323", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.assignment);
    const RecordKind* k = recordKind(c.kind);
    ASSERT_NE(k, nullptr);
    // A zeroed record of the kind's own size, so a refusal can be compared byte for byte.
    std::vector<uint8_t> bytes(k->size, 0);
    std::vector<uint8_t> before = bytes;
    std::string error;
    EXPECT_EQ(setRecordField(*k, c.assignment, &bytes, &error), c.ok) << error;
    // A refused assignment must explain itself and leave every byte as it was.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(bytes, before);
    }
  }
  // Round trip on real defaults: only sdk_port changes, and spool_port keeps its default 9100.
  ServiceConfig s = defaultServiceConfig();
  std::vector<uint8_t> bytes = bytesOf(s);
  std::string error;
  ASSERT_TRUE(setRecordField(*recordKind("svc"), "sdk_port=11112", &bytes, &error));
  std::memcpy(&s, bytes.data(), sizeof s);
  EXPECT_EQ(s.sdk_port, 11112);
  EXPECT_EQ(s.spool_port, 9100);
}

}  // namespace
}  // namespace tavik::client
