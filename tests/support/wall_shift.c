/* Preloaded into a service program by a test: moves the wall clock (and
 * only the wall clock) by the whole seconds written in the file named by
 * QUILLET_WALL_SHIFT_FILE, read at every call, as a board's clock steps
 * when its time is corrected. No file, no shift. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long shift_s(void) {
  const char* path = getenv("QUILLET_WALL_SHIFT_FILE");
  if (!path) return 0;
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  long long s = 0;
  if (fscanf(f, "%lld", &s) != 1) s = 0;
  fclose(f);
  return s;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

int clock_gettime(clockid_t id, struct timespec* ts) {
  static clock_gettime_fn real;
  if (!real) real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  const int r = real(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_s();
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  const int r = clock_gettime(CLOCK_REALTIME, &ts);
  (void)tz;
  if (r == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
