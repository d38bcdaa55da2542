#include <nuv_core/util/free_memory.hpp>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace nuv_core::util {

namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control entry when the program was linked with it; looked up rather than linked so
// that the same code serves programs on glibc's allocator (the tests, the sanitizer build).
Mallctl jemalloc_control() {
  static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

// The decay times of every arena and of those made later, in milliseconds (-1: never).
void set_decay(Mallctl control, ssize_t dirty, ssize_t muzzy) {
  unsigned arenas = 0;
  std::size_t size = sizeof(arenas);
  if (control("arenas.narenas", &arenas, &size, nullptr, 0) != 0) return;
  control("arenas.dirty_decay_ms", nullptr, nullptr, &dirty, sizeof(dirty));
  control("arenas.muzzy_decay_ms", nullptr, nullptr, &muzzy, sizeof(muzzy));
  for (unsigned arena = 0; arena < arenas; ++arena) {
    // An arena not made yet refuses; it takes the defaults just set when it is made.
    const std::string dirty_name = "arena." + std::to_string(arena) + ".dirty_decay_ms";
    const std::string muzzy_name = "arena." + std::to_string(arena) + ".muzzy_decay_ms";
    control(dirty_name.c_str(), nullptr, nullptr, &dirty, sizeof(dirty));
    control(muzzy_name.c_str(), nullptr, nullptr, &muzzy, sizeof(muzzy));
  }
}

}  // namespace

void return_freed_pages_at_once() {
  if (const Mallctl control = jemalloc_control()) set_decay(control, 0, 0);
}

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
