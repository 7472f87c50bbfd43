// Linked into every test program of a ThreadSanitizer build (cmake/RyxTesting.cmake).
//
// QProcess starts a program through glibc's clone() with CLONE_VM | CLONE_VFORK: the child shares
// the parent's memory until it execs. ThreadSanitizer's clone interceptor treats every clone as a
// fork and does its child-side bookkeeping in the child, which here is the parent's own memory:
// the parent is then marked as a process that forked with threads, and ThreadSanitizer ends it at
// its next thread start ("starting new threads after multi-threaded fork is not supported"), or,
// with die_after_fork=0, stops checking the thread that started the program. This definition of
// clone in the test program comes before the interceptor, and hands the call to glibc's own, so
// that a test can start programs and threads in any order and stays fully checked.

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const Clone real = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc ? reinterpret_cast<Clone>(::dlsym(libc, "clone")) : nullptr;
    }();
    va_list more;
    va_start(more, arg);
    pid_t* parentTid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    pid_t* childTid = va_arg(more, pid_t*);
    va_end(more);
    return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
