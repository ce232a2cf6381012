#pragma once
// The operating-system side of the serial link, one file per platform. The
// portable side (comport.cpp) checks the baud rate and owns the transmit ring
// and the receive callback.

// 1 when some present port device is the cradle's bridge, whatever name was
// asked for (the name only appears in log lines).
int CheckComPortDevice(const char* name);

// Everything of opening after the baud and device checks: closes a running
// link, opens and configures the port, starts the read and write threads.
// 1 on success, 0 on failure (logged).
int ComPort_OpenPort(const char* name, int baud);

// Stops the worker threads and closes the port; always 1.
int ComPort_ClosePort();

// Told by ComPort_Send after it queued bytes, so that an idle write thread
// wakes at once instead of polling the transmit ring.
void ComPort_TxQueued();
