// A card link that never connected has nothing to drop.
#include "smartcard/CardLink.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(CardLink, ReleaseWithoutAConnectionSucceedsAndRepeats) {
  CardLink link;
  EXPECT_EQ(link.releaseCard(), rc::kSuccess);
  EXPECT_EQ(link.releaseCard(), rc::kSuccess);
}

}  // namespace
}  // namespace tavik
