#include "cli/schema/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/timefmt/time.h"

namespace kestrova::schema {
namespace {

uint64_t hexField(const std::string& id, size_t from) {
  return std::stoull(id.substr(from, 16), nullptr, 16);
}

TEST(IDTest, Shape) {
  std::string id = NewID("ex");
  ASSERT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "ex_");
  for (char c : id.substr(3)) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
  }
  EXPECT_EQ(NewID("blob").size(), 4 + 1 + 32u);
}

TEST(IDTest, TimeThenCounter) {
  SetCounterForTest(0x1234);
  const int64_t before = timefmt::Now().UnixNanos();
  std::string a = NewID("ev"), b = NewID("ev");
  const int64_t after = timefmt::Now().UnixNanos();
  // The counter part differs even when the clock part is the same.
  EXPECT_EQ(a.substr(19), "0000000000001234");
  EXPECT_EQ(b.substr(19), "0000000000001235");
  const int64_t t = static_cast<int64_t>(hexField(a, 3));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_LE(hexField(a, 3), hexField(b, 3));
}

TEST(IDTest, CounterWrapsAround) {
  SetCounterForTest(0xFFFFFFFFFFFFFFFF);
  EXPECT_EQ(NewID("sub").substr(20), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(NewID("sub").substr(20), "0000000000000000");
}

TEST(IDTest, SeedStartsCounterAtRandom) {
  ASSERT_TRUE(Seed().ok());
  uint64_t first = hexField(NewID("ex"), 19);
  ASSERT_TRUE(Seed().ok());
  uint64_t second = hexField(NewID("ex"), 19);
  // Equal only with probability 2^-64.
  EXPECT_NE(first, second);
}

TEST(IDTest, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] {
      for (int j = 0; j < kEach; ++j) got[i].push_back(NewID("stream"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kestrova::schema
