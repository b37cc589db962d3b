#include "base/proc/heap.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::proc {
namespace {

// The VmFlags of the mapping of /proc/self/smaps that holds `addr`; empty
// when none does.
std::string vmFlagsAt(uintptr_t addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    // A mapping's first line begins "from-to " (attribute lines begin with
    // a name and never read as two numbers).
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {
      inside = addr >= from && addr < to;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
TEST(HeapTest, DISABLED_LargeBlocksOnAHugeHeap) {}
#else
// After the call a block that malloc would have mapped on its own (8 MiB)
// comes from the heap, within the range advised for huge pages, and the
// heap does not grow for it.
TEST(HeapTest, LargeBlocksOnAHugeHeap) {
  PreferHugeHeap();
  const uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
  void* block = malloc(8 << 20);
  ASSERT_NE(block, nullptr);
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  EXPECT_LT(at, top) << "on the heap, below its break";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(sbrk(0)), top) << "the heap had room";
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_NE(vmFlagsAt(at).find(" hg"), std::string::npos) << vmFlagsAt(at);
  }
  free(block);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(sbrk(0)), top) << "the heap is not trimmed";
}
#endif

}  // namespace
}  // namespace kestrova::proc
