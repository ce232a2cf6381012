#pragma once
// Writes an ELF core file of the running process from inside a signal
// handler: only async-signal-safe calls and static buffers are used.

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

struct CrashContext {
    int signo = 0;
    const siginfo_t* info = nullptr;
    const void* ucontext = nullptr;  // the handler's ucontext_t: the crash point
    pid_t tid = 0;                   // thread that took the signal
    unsigned long fsBase = 0;        // its thread pointer, read in the handler
    unsigned long gsBase = 0;
};

// Forks a writer that stops the other threads (ptrace), reads the whole
// memory map and writes the core to path (created 0600; whatever stood at
// that name is removed first, never followed): memory, registers of every thread with the crashing thread
// first, its signal, the auxiliary vector and the mapped files, which is what
// gdb needs to show the stacks. Waits for the writer. True when it completed;
// threads that could not be stopped are left out.
// With keepFree, no dump is left that would leave fewer than keepFree bytes
// free on its file system: the room its memory may take is checked with
// statfs before the file is made, and again before each write, and a dump
// cut short is removed; a line on stderr says so.
bool WriteElfCore(const char* path, const CrashContext& crash, uint64_t keepFree = 0);

// Calls f(name) for each entry of the open folder dirFd from where its
// position stands, read with the getdents64 system call into buffer: no
// allocation, so it may run in a signal handler.
template <class F>
void ForEachDirEntry(int dirFd, char* buffer, size_t size, F f)
{
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dirFd, buffer, size);
        if (n <= 0)
            return;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += d->d_reclen;
            f(d->d_name);
        }
    }
}
