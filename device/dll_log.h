#pragma once
// The library's diagnostic log, log/PatchDll.log beside the host program.
// Every operation returns at once with 0 once logging has been switched off.

constexpr int kLogMaxMessage = 128;  // a message, line end included
constexpr long kLogRestartSize = 9999999;

// Closes an open log, then opens the file anew (emptied). 0, or -1 when the
// file cannot be opened.
int Log_Open();
// Reopens (empties) the log when it holds more than kLogRestartSize bytes.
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
// Path of the log file.
const char* Log_FilePath();
