#pragma once
// Drives the device library in-process without a port: bytes from the
// "cradle" go through the registered receive callback, commands the library
// queued come out of the transmit ring.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/comport.h"
#include "device/device_session.h"
#include "tools/cradle/frames.h"
#include "tools/testing/wait_until.h"

namespace harness {

// Hands bytes to the registered receive callback in pieces of at most 1024
// bytes, never more than the receive ring has room for.
void Push(const uint8_t* data, size_t size);
// Returns when the parse thread has handled every byte pushed so far.
void Drain();
// Push and Drain.
void Feed(const uint8_t* data, size_t size);
void FeedFrame(const uint8_t* frame, size_t length);

// Builds and feeds one device frame from a profile (any of the cradle
// builders' signatures); the frame buffer is local.
template <typename Build>
void Send(Build&& build)
{
    uint8_t frame[cradle::kMaxDeviceFrame + 1];
    const size_t n = build(frame);
    FeedFrame(frame, n);
}

// Frames [from, to) of a transfer, those for which keep(index) holds, pushed
// as one stream and drained.
void Stream(const cradle::TransferFrames& frames, size_t from, size_t to, const std::function<bool(size_t)>& keep = {});

// Every byte the library has queued for the cradle so far.
std::vector<uint8_t> TakeTx();

// A host command found in the transmit stream, with its own copy of the
// bitmap part of a CMD_RESEND_MAP.
struct Command {
    uint8_t type;
    uint16_t length;
    uint8_t argument;
    std::vector<uint8_t> bitmapPart;
};
std::vector<Command> Commands(const std::vector<uint8_t>& bytes);

// Waits until pred() holds; false after the time-out.
template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    return ecg_test::WaitUntil(std::forward<Pred>(pred), timeout);
}

// The success path of opening a port (the port itself is not needed): the
// log is opened, the connect command queued, state 1.
void PortOpened();

// Puts the library into state 2 with the profile's patch docked: info frames
// 0x10 and 0x13 (and for version 2 nothing more is needed), then 0x17.
void Dock(const cradle::DeviceProfile& profile);

// A fresh library: stops everything, clears the program folder's BinData/
// and log/, and runs PatchDll_Init.
void Fresh();

std::filesystem::path BinDataDir();
std::vector<std::filesystem::path> Recordings();  // *.bin in BinData/, sorted
std::string ReadFile(const std::filesystem::path& path);

}  // namespace harness
