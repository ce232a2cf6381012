#pragma once
// The cradle protocol: frame layer (CRC-16, receive ring, parser, parse
// thread) and frame handling (commands, packet store, completeness check,
// progress). Operations return 1 for success and 0 for refusal.

#include <cstdint>

#include "device/device_session.h"

// --- Frame layer -----------------------------------------------------------

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected.
uint16_t Proto_Crc16(const unsigned char* data, int length);

// The receive callback: appends the bytes to the receive ring. Never blocks,
// never refuses a byte.
void Proto_OnSerialData(const char* bytes, unsigned count);

// Called for every frame whose CRC is correct, with its type, total length and
// bytes; the parser goes on only after it has returned.
using FrameSink = void (*)(uint8_t type, int length, const uint8_t* frame);

// Runs the parser over the bytes waiting in the receive ring, handing each
// good frame to sink. Returns the number of bytes examined (0: ring empty).
// Only one thread may pump the ring at a time.
int Proto_ParsePending(FrameSink sink);

// Starts the parse thread unless one runs; reaps one that has ended.
void Proto_StartParseThread();
// Stops the parse thread and waits until it has left its loop.
void Proto_StopParseThread();
int Proto_ParseThreadProc(void* unused);
void Proto_ParseLoop();

// --- Frame handling --------------------------------------------------------

int Proto_HandleFrame(uint8_t type, int length, const uint8_t* frame);
int Proto_StorePacket(uint8_t type, const uint8_t* frame, int length, int page, int subIndex);
int Proto_CheckPackets();
void Proto_BeginSave();

// Transfer reset. While the parse thread runs it performs the reset itself
// between two frames, at the caller's request, and the caller waits for it;
// otherwise the caller's thread performs it. Waits for a running save first.
void Proto_ResetSession();
// Drops the received bytes not parsed yet and a frame half collected, the
// same way (by the parse thread while it runs), and nothing else.
void Proto_DropInput();
int Proto_StartReceive();
int Proto_SendConnect(int connect);

// Empties both record stores (memory kept), after any running save; a
// recording that waits unsaved goes with them.
void Proto_EmptyStores();

// Tries the save of a recording that waits unsaved again, on a new save
// thread or (wait) on the caller's. False when none waits or a save runs.
bool Proto_RetrySave(bool wait);

// The last chance of a recording that waits unsaved, on the caller's
// thread, once any running save has ended: one more save into BinData/ and,
// when that fails too, the rescue folder (Rec_Rescue).
void Proto_LastChance();

// How the last complete recording stands: 0 written (or none), -1 a save is
// running, else the errno of the failed save of a recording that waits.
int Proto_SaveResult();

// The serial link's report that the port hung up or keeps failing: once the
// bytes that came before are handled, the transfer is left and the state is
// 0. Runs on a serial worker's thread.
void Proto_OnLinkLost();

// True while a save owns the packet store: bSaving is set or a save thread
// is still writing.
bool Proto_SaveInProgress();
// Waits until no save thread runs.
void Proto_WaitForSave();
