#pragma once
// Crash dumps: a process that dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or
// SIGABRT leaves an ELF core of its whole memory beside the program, named
// after the program and the local time at which the handler was installed,
// "<program>(%04d-%02d-%02d_%02d-%02d-%02d).dmp"; then the signal's default
// action ends it. `gdb <program> <dump>` opens it.

#include <ctime>
#include <string>

// Installs the handlers on an alternate signal stack of the calling thread and
// computes the dump path. Meant for static initialisation; a second call while
// installed does nothing.
void InstallCrashHandler();

// Puts back the actions that InstallCrashHandler replaced (at orderly exit).
void RestoreCrashHandler();

// The dump path computed by InstallCrashHandler; empty before.
std::wstring CrashDumpPath();

// The dump path for a program file and a start time: an extension of the
// program's file name (a "." and at least two more characters) is replaced
// by the bracketed time and ".dmp"; a name without one gets them appended,
// so the program file itself is never the target.
std::wstring MakeCrashDumpPath(const std::wstring& programPath, const std::tm& localStart);
