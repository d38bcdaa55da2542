#include <nuv_core/util/free_memory.hpp>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/prctl.h>

#include <cstddef>

namespace nuv_core::util {

namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control entry when the program was linked with it; looked up rather than linked so
// that the same code serves programs on glibc's allocator (the tests, the sanitizer build).
Mallctl jemalloc_control() {
  static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

}  // namespace

void return_free_memory() {
  if (const Mallctl control = jemalloc_control()) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty and muzzy pages.
    control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

void keep_pages_small() {
#ifdef PR_SET_THP_DISABLE
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
}

void allow_large_pages() {
#ifdef PR_SET_THP_DISABLE
  prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
#endif
}

}  // namespace nuv_core::util
