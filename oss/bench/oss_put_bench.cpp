// Puts files of growing size to the local test server and prints time,
// throughput and the process's peak resident memory after each, to show
// that the upload streams from disk (the peak stays flat as files grow).
//
// oss_put_bench [work folder]   (default: ./oss_put_bench.work)

#include <apr_strings.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oss/oss_api.h"
#include "tools/oss_server/oss_server.h"

namespace fs = std::filesystem;

namespace {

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
    std::vector<char> chunk(1 << 20);
    std::uint32_t x = 2463534242u;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size; done += chunk.size()) {
        for (char& c : chunk) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
}

int64_t g_calls = 0;
void count_progress(int64_t, int64_t) { ++g_calls; }

}  // namespace

int main(int argc, char** argv)
{
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "oss_put_bench.work";
    fs::remove_all(work);
    fs::create_directories(work / "store");
    if (aos_http_io_initialize(nullptr, 0) != 0)
        return 1;
    ossserver::OssServer server({(work / "store").string(), "bench", "id", "secret", 0});
    if (!server.start())
        return 1;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());

    std::printf("%10s %10s %10s %12s %16s\n", "bytes", "seconds", "MB/s", "progress", "peak RSS KiB");
    std::printf("%10s %10s %10s %12s %16ld\n", "start", "", "", "", peak_rss_kib());
    int rc = 0;
    for (std::size_t size : {4u << 20, 16u << 20, 40u << 20}) {
        const fs::path file = work / "rec.bin";
        make_file(file, size);
        apr_pool_t* pool = nullptr;
        apr_pool_create(&pool, nullptr);
        oss_request_options_t* options = oss_request_options_create(pool);
        options->config = static_cast<oss_config_t*>(apr_pcalloc(pool, sizeof(oss_config_t)));
        aos_str_set(&options->config->endpoint, endpoint.c_str());
        aos_str_set(&options->config->access_key_id, "id");
        aos_str_set(&options->config->access_key_secret, "secret");
        options->ctl = aos_http_controller_create(pool, 0);
        aos_string_t bucket, object, filename;
        aos_str_set(&bucket, "bench");
        aos_str_set(&object, "rec.bin");
        aos_str_set(&filename, apr_pstrdup(pool, file.c_str()));

        g_calls = 0;
        const auto t0 = std::chrono::steady_clock::now();
        aos_status_t* s = oss_do_put_object_from_file(options, &bucket, &object, &filename, nullptr, nullptr,
                                                      count_progress, nullptr, nullptr);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!aos_status_is_ok(s)) {
            std::printf("put of %zu bytes failed: %d %s\n", size, s->code, s->error_msg ? s->error_msg : "");
            rc = 1;
        }
        std::printf("%10zu %10.3f %10.1f %12lld %16ld\n", size, secs, size / secs / 1e6,
                    static_cast<long long>(g_calls), peak_rss_kib());
        apr_pool_destroy(pool);
    }
    server.stop();
    aos_http_io_deinitialize();
    fs::remove_all(work);
    return rc;
}
