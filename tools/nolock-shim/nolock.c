/* A file system without locks, for nuv's tests: loaded with LD_PRELOAD, it makes flock(2) fail
 * with ENOLCK (as on NFS without its lock service) for every file under the directory named by
 * NUV_TEST_NOLOCK_DIR, and leaves every other file's locks to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*flock_fn)(int, int);

static int under(const char* path, const char* dir) {
  size_t length = strlen(dir);
  while (length > 1 && dir[length - 1] == '/') --length;
  return strncmp(path, dir, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

int flock(int fd, int operation) {
  static flock_fn real = NULL;
  if (real == NULL) real = (flock_fn)dlsym(RTLD_NEXT, "flock");
  const char* dir = getenv("NUV_TEST_NOLOCK_DIR");
  if (dir != NULL && dir[0] != '\0') {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, path, sizeof path - 1);
    if (got > 0) {
      path[got] = '\0';
      if (under(path, dir)) {
        errno = ENOLCK;
        return -1;
      }
    }
  }
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, operation);
}
