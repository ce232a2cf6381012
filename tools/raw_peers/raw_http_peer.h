#pragma once
// A one-connection TCP server on 127.0.0.1 for HTTP clients, for what a real
// server will not do on cue: it keeps the request bytes exactly as they came,
// and answers with chosen bytes, with silence, with a reset, or one byte at
// a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class RawHttpPeer {
public:
    enum class Answer {
        Reply,       // send the reply bytes, then close
        Silence,     // read the request, then say nothing until destroyed
        ResetAfter,  // send the reply bytes, then reset the connection
        Drip,        // send the reply one byte every 500 ms, then close
    };

    // Listens at once; throws std::runtime_error when the port cannot be bound.
    RawHttpPeer(std::uint16_t port, Answer answer, std::string reply = {});
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    // The bytes of the first connection up to and including the blank line
    // that ends the header (or up to the client's close), once they are in.
    std::string Request();

private:
    void Serve();

    int m_listen = -1;
    Answer m_answer;
    std::string m_reply;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_haveRequest = false;
    std::string m_request;
    std::thread m_thread;
};
