#pragma once
// Writes an ELF core file of the running process from inside a signal
// handler: only async-signal-safe calls and static buffers are used.

#include <signal.h>
#include <sys/types.h>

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
