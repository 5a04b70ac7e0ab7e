#include "Allocator.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace host {

void tuneAllocator() {
#ifdef __GLIBC__
    // A fixed threshold: left to itself the library raises it after the first
    // large free, and the pictures then live in the arenas for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace host
