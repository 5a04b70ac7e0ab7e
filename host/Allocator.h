#pragma once
// The C library's allocator, shaped for a program that streams video all day.

namespace host {

// Call once at start, before any thread. Large buffers (pictures, frame copies,
// receive buffers) get pages of their own that go back to the system when freed,
// and threads share two arenas instead of one each. Without it, every reconnect's
// new threads leave the old session's freed memory in arenas they no longer use,
// and the program's resident memory grows with every device that drops and returns.
void tuneAllocator();

}  // namespace host
