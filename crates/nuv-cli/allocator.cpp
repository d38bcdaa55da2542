// Linked into the release nuv and the benchmark programs when jemalloc is installed.
//
// Transparent huge pages are left to the system: jemalloc asks for none itself. Asked for on every
// extent ("thp:always"), each process started with three huge pages held (a third of what
// `nuv version` holds in all), and a large load on a busy machine waited in the kernel for
// memory to be compacted into huge pages, often longer than 4 KiB faults take: reading a manifest
// of 163 MB, `state history --run` of a 57 MB journal and `nuv serve`'s start-up at 20,000 models
// were as fast or faster without, and held less. A long load reads its documents as they are
// parsed, through a few megabytes used again, so it touches little memory it won't keep.
extern "C" const char* malloc_conf;  // jemalloc reads its options from this C symbol
const char* malloc_conf = "thp:default,metadata_thp:auto";
