#pragma once
// Handing memory the program has freed back to the system. A long-running process that builds a
// large value, drops the one it replaces and goes on serving keeps the freed pages otherwise: the
// allocator holds them for later allocations (jemalloc for some seconds, glibc's malloc until the
// top of its heap is free), so the resident size stays at the peak of the last build.

namespace nuv_core::util {

// Returns the allocator's free pages to the system now: every jemalloc arena purged when the
// program allocates through jemalloc, else glibc's `malloc_trim`. Never fails; costs a few
// system calls per arena, so it is meant for after a large build, not for every request.
void return_free_memory();

// Stops the process from backing its memory with transparent huge pages from now on. Right for
// a process that stays up and keeps what it built: a huge page is resident whole as soon as any
// byte of it is in use, so a heap that is freed and refilled by every rebuild stays far larger
// than what it holds. (Where the system backs every process with huge pages, and where a big
// file's read buffer asks for them.) Never fails; where the system has no such switch it does
// nothing.
void keep_pages_small();

// Undoes `keep_pages_small`: memory is backed by transparent huge pages again where the system
// and the allocator ask for them. For the length of a big build in such a process, whose faults
// cost far more in small pages (a virtual machine's page faults are dear), and whose freed pages
// go back once `keep_pages_small` is in place again and `return_free_memory` has run.
void allow_large_pages();

// From now on pages freed go back to the system at once rather than some seconds later (jemalloc's
// dirty and muzzy pages, of every arena and of arenas made later, decay at once). Right for a
// process that stays up and rebuilds what it keeps: pages kept for later stand beside the old
// build and the new one at the peak of every rebuild. Never fails; without jemalloc it does
// nothing.
void return_freed_pages_at_once();

}  // namespace nuv_core::util
