#pragma once
// Set-up of the client's log file. Lines are written with MAINLOG_INFO and
// MAINLOG_ERROR from "common/main_log.h".

#include <string>

// Attaches the one file appender to "main_log": the file named by
// GetDefaultLogFileName(name), emptied on open, flushed after every line,
// lines "[<local date and time as %m/%d/%y %H:%M:%S>] [<level>] <message> ",
// whatever the locale; sets the logger's level to TRACE.
// Call once, before any other thread logs. Always returns true; a file that
// cannot be opened loses the lines (log4cplus reports it on stderr).
bool InitLog(const std::wstring& name);

// The log file of this process. The first call decides it for good: the given
// name when not empty, otherwise log/tolvan_log(<local start time
// %Y-%m-%d %H-%M-%S>).txt beside the program (log/ is created when missing).
// When another running client already holds that name (two starts in the same
// second), "-2", "-3", ... is put before ".txt" so that neither log is
// emptied under its writer.
std::wstring GetDefaultLogFileName(const std::wstring& name);
