// Linked into the release nuv and the benchmark programs when jemalloc is installed.
//
// Loading a manifest of hundreds of megabytes touches every page it allocates once, and where a
// page fault is dear (virtual machines) those faults were half the time of `state plan`.
// Transparent huge pages take one fault per 2 MiB instead of per 4 KiB; jemalloc asks for them
// when the kernel leaves it to the program ("madvise") and does nothing where they are off.
extern "C" const char* malloc_conf;  // jemalloc reads its options from this C symbol
const char* malloc_conf = "thp:always,metadata_thp:auto";
