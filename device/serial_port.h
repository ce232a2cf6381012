#pragma once
// Primitives of one serial port device, below the serial link's threads.
//
// A port is opened exclusively and non-blocking; every wait is bounded by a
// time-out, and a device that went away (USB unplugged, the other end of a
// pseudo-terminal closed) is reported as SerialStatus::Gone by every call
// that touches it, so callers can stop instead of retrying.

#include <cstddef>

using SerialHandle = int;
inline constexpr SerialHandle kInvalidSerialHandle = -1;

enum class SerialStatus {
    Ok,          // done (for a wait: the port is ready)
    WouldBlock,  // nothing to read or no room to write now; for a wait: time-out
    Gone,        // the device hung up or vanished; it will not come back
    Failed,      // any other error
};

enum class SerialConfig {
    Ok,
    GetStateFailed,  // the current settings could not be read (not a tty)
    SetStateFailed,  // the settings or the baud rate were refused
};

enum class SerialQueue {
    Input,
    Output,
    Both,
};

// Opens the device read-write, not as controlling terminal, non-blocking, and
// takes it exclusively. kInvalidSerialHandle on failure (errno kept).
SerialHandle SerialPort_Open(const char* devicePath);

// Raw 8 data bits, no parity, one stop bit at the baud rate; no echo, no line
// editing, no software flow control, no translation of any byte. Hardware
// flow control is left as the device had it.
SerialConfig SerialPort_Configure(SerialHandle port, int baud);

// Discards what waits in the given queue(s).
bool SerialPort_Purge(SerialHandle port, SerialQueue queue);

// Waits at most timeoutMs until everything written has left the port; false
// when it has not (or the queue cannot be read). Bounded, unlike tcdrain,
// which waits for ever on a line held up by flow control.
bool SerialPort_Drain(SerialHandle port, int timeoutMs);

// Bytes waiting to be read, or -1 when that cannot be asked.
int SerialPort_BytesWaiting(SerialHandle port);

// Waits at most timeoutMs for the port to become readable (writable). Ok,
// WouldBlock on time-out, Gone, or Failed.
SerialStatus SerialPort_WaitReadable(SerialHandle port, int timeoutMs);
SerialStatus SerialPort_WaitWritable(SerialHandle port, int timeoutMs);

// One non-blocking read or write; *count gets the bytes moved (0 unless Ok).
SerialStatus SerialPort_Read(SerialHandle port, void* buffer, size_t maxBytes, size_t* count);
SerialStatus SerialPort_Write(SerialHandle port, const void* data, size_t bytes, size_t* count);

void SerialPort_Close(SerialHandle port);
