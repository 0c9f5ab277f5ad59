/* Preloaded into a test process, makes it run as on a host whose transparent
 * huge pages are set to "always": every anonymous private mapping of 2 MiB or
 * more is advised MADV_HUGEPAGE as soon as it is made, so the kernel backs it
 * with huge pages unasked by the program (where the host's setting is "madvise"
 * or "always"). A later MADV_NOHUGEPAGE on a range overrides it, as it does
 * under "always". Built by the tests:
 *
 *   cc -O2 -shared -fPIC -o huge_pages_preload.so huge_pages_preload.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

static void* advised(void* p, size_t len, int flags) {
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE) && len >= ((size_t)2 << 20))
        madvise(p, len, MADV_HUGEPAGE);
    return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    static mmap_fn real;
    if (!real) real = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
    return advised(real(addr, len, prot, flags, fd, off), len, flags);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    return mmap(addr, len, prot, flags, fd, off);
}
