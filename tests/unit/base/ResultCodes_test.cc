// The result-code table is the one list of codes, names and texts: a code
// or a name written twice, or a shared text that points at no code, would
// give a PC tool the wrong text for a reply.
#include "base/ResultCodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace tavik {
namespace {

TEST(ResultTable, EveryCodeOnceWithAText) {
  std::set<ResultCode> codes;
  for (const ResultEntry& e : resultTable()) {
    EXPECT_TRUE(codes.insert(e.code).second) << std::hex << e.code << " twice";
    ASSERT_NE(e.text, nullptr);
    EXPECT_GT(std::strlen(e.text), 0u) << std::hex << e.code;
    EXPECT_STREQ(resultTableText(e.code), e.text) << std::hex << e.code;
  }
  EXPECT_EQ(resultTableText(0x8000004C), nullptr);  // a gap between contactless codes
}

TEST(ResultTable, NamesAreUniqueAndSharedTextsFollowTheirName) {
  // The first row with a name is its own; later rows with that name share
  // its text.
  std::map<std::string, const ResultEntry*> owner;
  for (const ResultEntry& e : resultTable()) {
    const std::string name = e.name;
    EXPECT_EQ(name.rfind("k", 0), 0u) << name;
    auto [it, first] = owner.emplace(name, &e);
    if (!first) {
      EXPECT_STREQ(e.text, it->second->text) << std::hex << e.code << " as " << name;
    }
  }
  // Only the contactless encoder's codes share one name's text.
  for (const ResultEntry& e : resultTable()) {
    if (owner.at(e.name) != &e) {
      EXPECT_STREQ(e.name, "kErrContactlessConnect");
    }
  }
  EXPECT_EQ(rc::kErrContactlessConnect, 0x8000004Bu);
}

}  // namespace
}  // namespace tavik
