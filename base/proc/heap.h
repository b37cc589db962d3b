#pragma once
// The heap of a short-lived process that builds tens of megabytes of small
// records (cut, edit): backed by huge pages where the kernel allows them,
// so that it faults its memory in a few hundred steps instead of one per
// 4 KiB page (page faults are costly on virtual machines).

#include <cstddef>

namespace kestrova::proc {

// From now on the heap grows `step` bytes past what each growth needs and
// is never trimmed, blocks up to half of `step` come from it, and it is
// grown by `step` at once with its pages asked to be huge (madvise
// MADV_HUGEPAGE); they are backed only as they are touched. Growth past
// that first step gets ordinary pages. Call once, early, on the
// main thread, before other threads run; affects this process only (no
// environment is set for children). Under an allocator that does not grow
// the heap with brk (the sanitizers') nothing is advised; without glibc it
// does nothing.
void PreferHugeHeap(size_t step = 64 << 20);

}  // namespace kestrova::proc
