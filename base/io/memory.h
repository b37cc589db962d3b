#pragma once
// Large buffers that are about to be filled.

#include <cstddef>

namespace kestrova::io {

// Asks the system to back the whole 2 MiB pages inside [p, p+n) with huge
// pages when they are first touched: filling a fresh buffer of tens of
// megabytes otherwise takes a fault for every 4 KiB, and on virtual machines
// those faults cost more than the copy. Worth it only for a buffer that is
// new (not yet touched) and filled whole; a hint, which may do nothing.
void AdviseHugePages(void* p, size_t n);

}  // namespace kestrova::io
