#pragma once
// The serial link to the cradle: a receive callback fed by the read thread and
// a transmit ring drained by the write thread. Operations return 1 for success
// and 0 for failure or refusal; the reason goes to the diagnostic log.

#include "device/device_session.h"

// Stores the callback that the read thread hands every block of bytes to.
void ComPort_SetRxCallback(RxCallback callback);
RxCallback ComPort_RxCallback();

// Stores the callback that is told, once per link, that the port hung up or
// keeps failing.
void ComPort_SetLinkLostCallback(LinkLostCallback callback);

// Told by a worker that its port hung up or keeps failing: the first report
// of a running link logs why and runs the link-lost callback on the
// reporting worker's thread. The workers stop on their own; the host's next
// close or open releases the port.
void ComPort_LinkLost(const char* why);

// Opens the named port at the given baud rate (only 3000000 is accepted) and
// starts the read and write threads. 1 on success, 0 on failure.
int ComPort_Open(const char* name, int baud);

// Stops the threads and closes the port; always 1.
int ComPort_Close();

// Queues count bytes as one burst. Returns count, or 0 (nothing queued) for a
// null pointer, a count above the ring's size, or a burst that does not fit
// beside the bytes still pending. Safe from several threads.
unsigned ComPort_Send(const void* data, unsigned count);

// Takes up to max pending bytes into buffer; the number taken. 0 when the ring
// is empty, for a null buffer or for max above the ring's size. One consumer.
unsigned ComPort_TakeTx(void* buffer, unsigned max);
