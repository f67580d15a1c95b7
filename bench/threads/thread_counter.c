// Preloaded into the controller by bench/threads/vehicle_threads.sh: counts every thread the
// process starts and, when the process ends (through _exit, or SIGTERM as the site stops it), its
// context switches (all threads, ended ones included), into a small file the bench reads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

struct Counters {
  _Atomic long threads;    // pthread_create calls that succeeded
  _Atomic long voluntary;  // context switches at _exit, the whole process
  _Atomic long involuntary;
};

static struct Counters* counters(void) {
  static struct Counters* c;
  static atomic_int tried;
  if (c || atomic_exchange(&tried, 1)) return c;
  const char* path = getenv("MANLESS_THREAD_COUNTER");
  if (!path) return NULL;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return NULL;
  void* m = mmap(NULL, sizeof(struct Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m != MAP_FAILED) c = m;
  return c;
}

int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real)
    real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  int rc = real(t, a, fn, arg);
  struct Counters* c = counters();
  if (rc == 0 && c) atomic_fetch_add(&c->threads, 1);
  return rc;
}

static void record(void) {
  struct Counters* c = counters();
  struct rusage u;
  if (c && getrusage(RUSAGE_SELF, &u) == 0) {
    atomic_store(&c->voluntary, u.ru_nvcsw);
    atomic_store(&c->involuntary, u.ru_nivcsw);
  }
}

static void onTerm(int sig) {
  record();
  signal(sig, SIG_DFL);
  raise(sig);
}

__attribute__((constructor)) static void init(void) {
  (void)counters();
  struct sigaction sa = {0};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
}

void _exit(int status) {
  static void (*real)(int);
  if (!real) real = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
  record();
  real(status);
  for (;;) {
  }
}
