#include "common/memory_policy.h"

#include <cstdlib>  // defines __GLIBC__ where that is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvafit {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Every class pair and every local model frees what the one before it allocated and then
  // asks for about as much again. By default the C library gives the top of the heap back to
  // the system beyond 128 KiB and maps blocks from 128 KiB up anew, so each training paid the
  // page faults of its memory once more (training letter: 110 000 faults, a fifth of its
  // time). Blocks below 32 MiB now come from the heap, and up to 64 MiB of free heap stays.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace corvafit
