// A slow disk for the benchmarks, as an LD_PRELOAD shim: every pwrite() of the
// process takes at least KELP_BENCH_PWRITE_MS milliseconds (8 when unset) more
// than it would, as on a USB disk that many writers share. Only the disk
// writers of kelp-fetch and the program call pwrite(); everything else they
// write (the journal, the state file) goes through write() and is left alone.
//
// Built by bench/kelpbench.py: cc -shared -fPIC -O2 -o slow_disk.so slow_disk.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static pwrite_fn real_pwrite;
static long delay_ns = 8 * 1000000L;

__attribute__((constructor)) static void slow_disk_init(void) {
  real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
  const char* ms = getenv("KELP_BENCH_PWRITE_MS");
  if (ms != NULL && *ms != '\0') delay_ns = atol(ms) * 1000000L;
}

static ssize_t slow_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  struct timespec left = {delay_ns / 1000000000L, delay_ns % 1000000000L};
  // A signal cuts the sleep short: the rest is slept all the same.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return real_pwrite(fd, buf, n, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) { return slow_pwrite(fd, buf, n, offset); }
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) { return slow_pwrite(fd, buf, n, offset); }
