#include "cli/version/version.h"

#include <gtest/gtest.h>

namespace kestrova::version {
namespace {

// This test binary carries no stamp, like a build that stamps nothing.
TEST(Version, UnstampedBuildShowsUnknown) {
  EXPECT_EQ(&kestrova_version_stamp, nullptr);
  EXPECT_EQ(BuildVersion, "3.098");
  EXPECT_EQ(BuildTime, "");
  ApplyDefaults();
  EXPECT_EQ(BuildVersion, "3.098");
  EXPECT_EQ(BuildTime, "unknown");
  EXPECT_EQ(CommitHash, "unknown");
  EXPECT_EQ(CommitTime, "unknown");
}

}  // namespace
}  // namespace kestrova::version
