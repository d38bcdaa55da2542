/* A full disk, for nuv's tests: loaded with LD_PRELOAD, it makes every write to the file named by
 * NUV_TEST_NOSPACE_FILE fail with ENOSPC, as a full file system does, and leaves every other
 * file's writes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Whether `fd` is the file that has no room. */
static int full(int fd) {
  const char* file = getenv("NUV_TEST_NOSPACE_FILE");
  if (file == NULL || file[0] == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, path, sizeof path - 1);
  if (got <= 0) return 0;
  path[got] = '\0';
  return strcmp(path, file) == 0;
}

#define NEXT(name) ((name##_fn)dlsym(RTLD_NEXT, #name))

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);

ssize_t write(int fd, const void* buffer, size_t size) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(write)(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t at) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(pwrite)(fd, buffer, size, at);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t at) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(pwrite64)(fd, buffer, size, at);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(writev)(fd, pieces, count);
}
