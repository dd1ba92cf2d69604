// The module's three settings records as PC tools show and edit them: each
// field by its name, integers in decimal and addresses dotted. The records
// travel as their raw little-endian images (TVCID_NET_GET... / SET...).
// Beside the records (config/ConfigRecords.h) so that the PC tools and the
// simulated module's sysroot name the fields alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik {

struct RecordField {
  enum Kind { kInteger, kAddress };
  const char* name;
  size_t offset;
  Kind kind;
};

struct RecordKind {
  const char* word;  // "sys", "svc", "ocp"
  const char* title;
  uint16_t getId, setId;
  size_t size;
  const RecordField* fields;
  size_t fieldCount;
  // The module's range check of a whole record (config/ConfigRecords.h
  // recordFault) on its raw image of `size` bytes.
  std::string (*outOfRange)(const uint8_t* record, const char** field);
};

// "sys", "svc" or "ocp" (also "system", "service"); null when unknown.
const RecordKind* recordKind(std::string_view word);

// Every field and its value as text, in record order. Empty when the bytes
// are not exactly one record.
std::vector<std::pair<std::string, std::string>> describeRecord(const RecordKind& kind,
                                                                const std::vector<uint8_t>& bytes);

// Applies "name=value" to the record's bytes. False with a reason for an
// unknown field, a malformed value, a value out of the field's range (an
// on/off field not 0 or 1, a port outside 1 to 65535: "sdk_port must be 1
// to 65535, not 70000") or bytes that are not one record.
bool setRecordField(const RecordKind& kind, std::string_view assignment,
                    std::vector<uint8_t>* bytes, std::string* error);

// True when the whole record holds a field the module would refuse by its
// range, with that field's name and the reason; false for a sound record or
// bytes that are not one record. Catches what a record read from the module
// brings along (an older tool's value) before it is sent back.
bool recordOutOfRange(const RecordKind& kind, const std::vector<uint8_t>& bytes,
                      std::string* field, std::string* error);

}  // namespace tavik
