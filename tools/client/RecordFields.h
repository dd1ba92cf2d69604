// The settings records' field names moved to config/RecordFields.h; this
// header keeps the old names for the files that have not moved yet.
#pragma once

#include "config/RecordFields.h"

namespace tavik::client {
using tavik::describeRecord;
using tavik::RecordField;
using tavik::RecordKind;
using tavik::recordKind;
using tavik::recordOutOfRange;
using tavik::setRecordField;
}  // namespace tavik::client
