// The storage layer's speed, side by side with references:
//  1. Puts to the local storage server with the process's peak resident
//     memory after each, to show that the upload streams from disk (the peak
//     stays flat as files grow).
//  2. CRC-64 of a buffer: ours against liblzma's lzma_crc64 called directly.
//  3. Puts of growing files to a loopback sink that only reads and answers,
//     each against `curl -T` of the same file to the same sink (wall time,
//     the median of several rounds).
//
// oss_put_bench [work folder]   (default: ./oss_put_bench.work)

#include <apr_strings.h>
#include <lzma.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "oss/crc64.h"
#include "oss/oss_api.h"
#include "tools/oss_server/oss_server.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes the vector by value, so sorting leaves the caller's order alone. For an even count it
// picks the upper of the two middle values: 4 values give index 2.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// VmHWM is the peak resident set in kB; stol skips the spaces after the label. Returns -1 when the
// line is absent.
long peak_rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Written a chunk at a time, so making the file does not raise the peak.
void make_file(const fs::path& p, std::size_t size)
{
    // A 1 MiB buffer is refilled for each chunk, so memory stays at one chunk whatever the file
    // size.
    std::vector<char> chunk(1 << 20);
    // A xorshift32 generator; its state must never be 0, or it would stay 0 and the data would be
    // all zero bytes.
    std::uint32_t x = 2463534242u;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size; done += chunk.size()) {
        for (char& c : chunk) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        // The last chunk is cut to what remains; the sizes used here are whole MiB, so a 4 MiB
        // file is four full chunks.
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
}

// Accepts connections on 127.0.0.1, reads each request's body to its
// Content-Length and throws it away, answers 200 with no body.
class Sink {
public:
    bool start()
    {
        // addr is zeroed, so port 0 lets the kernel pick a free one, and getsockname then reads
        // back which one it chose.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        // The thread starts only once the port is known, so port() is valid as soon as start
        // returns true.
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~Sink()
    {
        // run polls with a 50 ms time-out, so the thread sees the flag and joins within about that
        // time.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    void run()
    {
        std::vector<char> buf(1 << 18);
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string head;
            std::size_t end = std::string::npos;
            // Reads 4096 bytes at a time until the blank line ending the header, or until 64 KiB
            // without one.
            while (end == std::string::npos && head.size() < 65536) {
                const ssize_t n = ::recv(fd, buf.data(), 4096, 0);
                if (n <= 0)
                    break;
                head.append(buf.data(), static_cast<std::size_t>(n));
                end = head.find("\r\n\r\n");
            }
            long long length = 0;
            // Matching starts at "\r\n", so the request line cannot match. A hit past the end of
            // the header is ignored, and atoll skips the space after the colon.
            for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
                const std::size_t at = head.find(name);
                if (at != std::string::npos && at < end)
                    length = std::atoll(head.c_str() + at + std::char_traits<char>::length(name));
            }
            // Body bytes that arrived with the header are subtracted: with end at 200 and 300
            // bytes read, 96 body bytes are in hand, so left = length - 96. Without a complete
            // header nothing more is read.
            long long left = end == std::string::npos ? 0 : length - static_cast<long long>(head.size() - end - 4);
            while (left > 0) {
                const ssize_t n = ::recv(fd, buf.data(), std::min<long long>(left, buf.size()), 0);
                if (n <= 0)
                    break;
                left -= n;
            }
            // One request per connection, announced by Connection: close; MSG_NOSIGNAL keeps a
            // client that already left from raising SIGPIPE.
            static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int64_t g_calls = 0;
// Counts the layer's progress calls; put resets the count before each request.
void count_progress(int64_t, int64_t) { ++g_calls; }

// One put through the storage layer; seconds, or -1 when it failed.
double put(const std::string& endpoint, const std::string& bucket, const fs::path& file)
{
    apr_pool_t* pool = nullptr;
    // A fresh pool for each put, destroyed at the end, so its allocations do not build up and lift
    // the peak across rounds.
    apr_pool_create(&pool, nullptr);
    oss_request_options_t* options = oss_request_options_create(pool);
    options->config = static_cast<oss_config_t*>(apr_pcalloc(pool, sizeof(oss_config_t)));
    aos_str_set(&options->config->endpoint, endpoint.c_str());
    aos_str_set(&options->config->access_key_id, "id");
    aos_str_set(&options->config->access_key_secret, "secret");
    options->ctl = aos_http_controller_create(pool, 0);
    aos_string_t b, object, filename;
    aos_str_set(&b, bucket.c_str());
    aos_str_set(&object, "rec.bin");
    // aos_str_set keeps only the pointer, so the file name is copied into the pool, which outlives
    // the request.
    aos_str_set(&filename, apr_pstrdup(pool, file.c_str()));
    g_calls = 0;
    const auto t0 = Clock::now();
    // Only the request itself is timed, not the setup of the pool and options.
    aos_status_t* s = oss_do_put_object_from_file(options, &b, &object, &filename, nullptr, nullptr, count_progress,
                                                  nullptr, nullptr);
    double secs = seconds_since(t0);
    if (!aos_status_is_ok(s)) {
        std::printf("put failed: %d %s\n", s->code, s->error_msg ? s->error_msg : "");
        secs = -1;
    }
    apr_pool_destroy(pool);
    return secs;
}

// `curl -T file url` as a separate process; seconds, or -1 when it failed.
double curl_put(const fs::path& file, const std::string& url)
{
    const std::string path = file.string();
    // The empty "Expect:" header stops curl from sending Expect: 100-continue and waiting for an
    // interim reply that the sink never sends.
    const char* argv[] = {"curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-T", path.c_str(), url.c_str(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    // posix_spawnp searches PATH; the time of starting the process is part of what is measured, as
    // it would be for a real caller.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double secs = seconds_since(t0);
    // Counts as a failure when curl is killed by a signal or exits with a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

void crc_figures()
{
    std::vector<unsigned char> data(64 << 20);
    std::uint32_t x = 2463534242u;
    for (auto& c : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<unsigned char>(x);
    }
    std::vector<double> ours, lzma;
    std::uint64_t a = 0, b = 0;
    // Both are measured in each round, one right after the other, so drift in clock speed or load
    // hits both alike; the last round's results are compared.
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        a = oss::crc64_ecma(0, data.data(), data.size());
        ours.push_back(seconds_since(t0));
        t0 = Clock::now();
        b = lzma_crc64(data.data(), data.size(), 0);
        lzma.push_back(seconds_since(t0));
    }
    // 64 << 20 bytes is about 67.1 MB; at a median of 0.01 s that gives 67.1 / 0.01 / 1e3, about
    // 6.7 GB/s.
    const double mb = data.size() / 1e6;
    std::printf("CRC-64 of %zu bytes (median of 5)\n", data.size());
    std::printf("%16s %10s\n", "", "GB/s");
    std::printf("%16s %10.2f\n", "ours", mb / median(ours) / 1e3);
    std::printf("%16s %10.2f\n", "lzma_crc64", mb / median(lzma) / 1e3);
    // A ratio below 1 means our CRC took less time than lzma_crc64.
    std::printf("%16s %10.2f%s\n\n", "time ratio", median(ours) / median(lzma), a == b ? "" : "  (CRCs DIFFER)");
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "oss_put_bench.work";
    // Removes whatever an earlier run left, so each run starts with an empty store.
    fs::remove_all(work);
    fs::create_directories(work / "store");
    if (aos_http_io_initialize(nullptr, 0) != 0)
        return 1;
    int rc = 0;
    std::printf("Put to the local storage server (peak resident memory)\n");
    ossserver::OssServer server({(work / "store").string(), "bench", "id", "secret", 0});
    if (!server.start())
        return 1;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    std::printf("%10s %10s %10s %12s %16s\n", "bytes", "seconds", "MB/s", "progress", "peak RSS KiB");
    // The peak before any put, as the base line the later rows are compared with.
    std::printf("%10s %10s %10s %12s %16ld\n", "start", "", "", "", peak_rss_kib());
    const fs::path file = work / "rec.bin";
    // 4, 16 and 40 MiB: if the upload streams from disk, the peak column should hardly change
    // across these rows.
    for (std::size_t size : {4u << 20, 16u << 20, 40u << 20}) {
        make_file(file, size);
        const double secs = put(endpoint, "bench", file);
        if (secs < 0)
            rc = 1;
        std::printf("%10zu %10.3f %10.1f %12lld %16ld\n", size, secs, size / secs / 1e6,
                    static_cast<long long>(g_calls), peak_rss_kib());
    }
    server.stop();
    std::printf("\n");
    crc_figures();

    Sink sink;
    if (!sink.start())
        return 1;
    const std::string sinkEndpoint = "http://127.0.0.1:" + std::to_string(sink.port());
    constexpr int kRounds = 7;
    std::printf("Put to a loopback sink against `curl -T` (wall time, median of %d)\n", kRounds);
    std::printf("%10s %10s %10s %10s %10s\n", "bytes", "put s", "curl s", "put MB/s", "put/curl");
    for (std::size_t size : {4u << 20, 16u << 20, 40u << 20}) {
        make_file(file, size);
        std::vector<double> ours, curl;
        // Our put and curl alternate within each round, so slow stretches fall on both sides.
        for (int round = 0; round < kRounds; ++round) {
            ours.push_back(put(sinkEndpoint, "bench", file));
            curl.push_back(curl_put(file, sinkEndpoint + "/bench/rec.bin"));
        }
        // A failed run returns -1, so a negative minimum means at least one round failed, and that
        // size gets no median.
        if (*std::min_element(ours.begin(), ours.end()) < 0 || *std::min_element(curl.begin(), curl.end()) < 0) {
            std::printf("%10zu failed\n", size);
            rc = 1;
            continue;
        }
        std::printf("%10zu %10.4f %10.4f %10.1f %10.2f\n", size, median(ours), median(curl), size / median(ours) / 1e6,
                    median(ours) / median(curl));
    }

    aos_http_io_deinitialize();
    // Removes the work folder only after a run that got this far.
    fs::remove_all(work);
    return rc;
}
