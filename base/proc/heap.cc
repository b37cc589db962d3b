#include "base/proc/heap.h"

#include <sys/mman.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kestrova::proc {

namespace {
constexpr size_t kMaxMmapThreshold = 32 << 20;
}  // namespace

void PreferHugeHeap(size_t step) {
#ifndef __GLIBC__
  // The settings below are glibc's; other allocators keep their own ways.
  (void)step;
#else
  // glibc's own switch for this (the glibc.malloc.hugetlb tunable) is read
  // from the environment at start-up only, which children would inherit;
  // these are the same settings made from inside.
  mallopt(M_TOP_PAD, static_cast<int>(step));
  // The heap is never given back in part: brk would grow it again without
  // the advice.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * step));
  // Large blocks stay on the heap too, instead of each a fresh mapping
  // faulted in page by page (glibc takes at most 32 MiB here).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min(step / 2, kMaxMmapThreshold)));
  // A block larger than the free top of the heap grows it by `step`; the
  // block begins where the free top began. From there to the new break is
  // what malloc will hand out next, and all of it lies on the heap.
  const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* grow = malloc(step / 4);
  const uintptr_t at = reinterpret_cast<uintptr_t>(grow);
  const uintptr_t after = reinterpret_cast<uintptr_t>(sbrk(0));
  free(grow);
  if (grow == nullptr || after <= before || at >= before || before - at > step) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = at & ~(page - 1);
#ifdef MADV_HUGEPAGE
  // Only a hint: kernels without transparent huge pages refuse it.
  (void)madvise(reinterpret_cast<void*>(from), after - from, MADV_HUGEPAGE);
#endif
#endif
}

}  // namespace kestrova::proc
