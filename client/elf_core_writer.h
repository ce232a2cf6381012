#pragma once
// Writes an ELF core file of the running process from inside a signal
// handler: only async-signal-safe calls and static buffers are used.

#include <signal.h>
#include <sys/types.h>

struct CrashContext {
    int signo = 0;
    const siginfo_t* info = nullptr;
    const void* ucontext = nullptr;  // the handler's ucontext_t: the crash point
    pid_t tid = 0;                   // thread that took the signal
    unsigned long fsBase = 0;        // its thread pointer, read in the handler
    unsigned long gsBase = 0;
};

// Forks a writer that stops the other threads (ptrace), reads the whole
// memory map and writes the core to path (created 0600, replacing a file of
// that name): memory, registers of every thread with the crashing thread
// first, its signal, the auxiliary vector and the mapped files, which is what
// gdb needs to show the stacks. Waits for the writer. True when it completed;
// threads that could not be stopped are left out.
bool WriteElfCore(const char* path, const CrashContext& crash);
