#pragma once
// Set-up of the client's log file. Lines are written with MAINLOG_INFO and
// MAINLOG_ERROR from "common/main_log.h".

#include <cstdint>
#include <string>

// What a start leaves of the earlier client logs in log/ (files named
// "tolvan_log(<time>).txt" or "tolvan_log(<time>)-<n>.txt"; nothing else in
// that folder is looked at): the most recently written ones, at most
// kLogKeepFiles together with this start's own file and at most
// kLogKeepBytes together without it. A file that a running client still
// writes, or whose lock this user cannot test, is never removed.
constexpr int kLogKeepFiles = 30;
constexpr std::uintmax_t kLogKeepBytes = std::uintmax_t{32} << 20;

// Attaches the one file appender to "main_log": the file named by
// GetDefaultLogFileName(name), emptied on open, flushed after every line,
// lines "[<local date and time as %m/%d/%y %H:%M:%S>] [<level>] <message> ",
// whatever the locale; sets the logger's level to TRACE.
// Call once, before any other thread logs. Always returns true; a file that
// cannot be opened loses the lines (a line on stderr says why).
bool InitLog(const std::wstring& name);

// The log file of this process. The first call decides it for good: the given
// name when not empty, otherwise log/tolvan_log(<local start time
// %Y-%m-%d %H-%M-%S>).txt beside the program (log/ is created when missing),
// after which the earlier logs are pruned as told above.
// The file is opened here, without following a link at its name and never
// waiting on what stands there; it must be a plain file of this user with no
// other name. When another running client holds that name (two starts in
// the same second) or the name cannot be used, "-2", "-3", ... is put
// before ".txt".
std::wstring GetDefaultLogFileName(const std::wstring& name);

// Keeps this process's log file open, and locked, across an exec of the
// program: the new run, which writes a log of its own, then cannot take this
// one's name (two starts in one second) and empty it.
void KeepLogAcrossExec();
