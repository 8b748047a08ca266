/* Preloaded into the client by the thread tests: while the file named by
 * ZKCL_NO_THREADS_FLAG exists, pthread_create fails with EAGAIN, as it does when the
 * system has no thread left, except for the first ZKCL_NO_THREADS_AFTER calls made
 * meanwhile and, when ZKCL_NO_THREADS_FAILS is set, every call after that many failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long madeWhileFlagged;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    const char* flag = getenv("ZKCL_NO_THREADS_FLAG");
    if (flag && access(flag, F_OK) == 0) {
        const char* after = getenv("ZKCL_NO_THREADS_AFTER");
        const char* fails = getenv("ZKCL_NO_THREADS_FAILS");
        const long n = atomic_fetch_add(&madeWhileFlagged, 1);
        const long first = after ? atol(after) : 0;
        if (n >= first && (!fails || n < first + atol(fails)))
            return EAGAIN;
    }
    CreateFn real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
    return real ? real(thread, attr, routine, arg) : EAGAIN;
}
