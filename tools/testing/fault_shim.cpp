// Preloaded into a test program (LD_PRELOAD) to make malloc, pthread_create
// or a rename fail on demand, from outside the code under test.
//
// ECG_FAULT_FILE names a control file that is read at every call; while it
// exists, each of its lines arms one fault:
//   malloc [THREAD]          malloc returns null (so operator new throws)
//   pthread_create [THREAD]  pthread_create fails with EAGAIN
//   rename [NAME]            rename, renameat and renameat2 fail with EIO
//   stop-rename [NAME]       the process stops itself (SIGSTOP) right before
//                            the rename, and makes it once continued
// THREAD limits the fault to calls made by the thread of that name (as
// pthread_setname_np gave it); without it every thread's calls fail. NAME
// limits it to renames of a file whose name's last part is NAME. A line
// "once" makes the first call that fails remove the file, so that one call
// fails and those after it do not.
// Nothing here allocates: the checks run inside malloc.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(size_t size);

namespace {

char g_control[4096];

__attribute__((constructor)) void TakeControlFile()
{
    const char* path = std::getenv("ECG_FAULT_FILE");
    if (path && std::strlen(path) < sizeof g_control)
        std::strcpy(g_control, path);
}

// True when a line of the control file arms the call for this thread (or
// for the word given instead).
bool Armed(const char* call, const char* word = nullptr)
{
    if (g_control[0] == '\0')
        return false;
    const int fd = ::open(g_control, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char self[17] = {};
    ::prctl(PR_GET_NAME, self, 0, 0, 0);
    const size_t callLength = std::strlen(call);
    bool armed = false;
    bool once = false;
    for (char* line = text; line && *line;) {
        char* next = std::strchr(line, '\n');
        if (next)
            *next++ = '\0';
        if (std::strncmp(line, call, callLength) == 0 && (line[callLength] == '\0' || line[callLength] == ' ')) {
            const char* thread = line + callLength;
            while (*thread == ' ')
                ++thread;
            if (*thread == '\0' || std::strcmp(thread, word ? word : self) == 0)
                armed = true;
        }
        if (std::strcmp(line, "once") == 0)
            once = true;
        line = next;
    }
    if (armed && once)
        ::unlink(g_control);
    return armed;
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using RenameAtFn = int (*)(int, const char*, int, const char*, unsigned);

const char* LastPart(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int RealRenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    static const RenameAtFn real = reinterpret_cast<RenameAtFn>(::dlsym(RTLD_NEXT, "renameat2"));
    return real(fromDir, from, toDir, to, flags);
}

}  // namespace

extern "C" {

void* malloc(size_t size)
{
    if (Armed("malloc")) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static const CreateFn real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (Armed("pthread_create"))
        return EAGAIN;
    return real(thread, attr, start, arg);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    if (Armed("rename", LastPart(from))) {
        errno = EIO;
        return -1;
    }
    if (Armed("stop-rename", LastPart(from)))
        ::raise(SIGSTOP);
    return RealRenameAt2(fromDir, from, toDir, to, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    return renameat2(fromDir, from, toDir, to, 0);
}

int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

}  // extern "C"
