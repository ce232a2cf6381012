#pragma once
#include <string>
// The library's diagnostic log, log/PatchDll.log beside the host program.
// Every operation returns at once with 0 once logging has been switched off.

constexpr int kLogMaxMessage = 128;  // a message, line end included
constexpr long kLogRestartSize = 9999999;
// The log file never grows past this: a record that would take it further
// starts a new file, and the full one is kept as PatchDll.log.1 (replacing
// the one before), so the library's log takes at most twice this on disk.
constexpr long long kLogFileBudget = 10000000;

// Closes an open log, then opens the file anew (emptied). 0, or -1 when the
// file cannot be opened: something other than a plain file with one name
// stands there (a link, a named pipe) or the folder is unknown or not
// writable.
int Log_Open();
// Starts a new file when the log holds more than kLogRestartSize bytes.
int Log_CheckSize();
// One record: the local time "%Y-%m-%d %H:%M:%S", four blanks, the bytes.
// -1 when the log is not open or length exceeds kLogMaxMessage.
int Log_Write(const char* data, int length);
// text + "\r\n" as one record; texts above 126 characters are dropped (-1).
int Log_WriteLine(const char* text);
// "0x%02X,\t%06d,\t%06d\r\n" as one record.
int Log_WriteValues(int a, int b, int c);
int Log_Close();
// Switches logging off for the rest of the process; the file is not closed.
int Log_Disable();
// Written after the next successful Log_Open (no log is open now).
void Log_Defer(const char* text);
// Path of the log file; empty while the program folder is unknown.
std::string Log_FilePath();
