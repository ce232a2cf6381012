// Unpacking speed and memory: UnzipToFolder against Info-ZIP `unzip -o` on the
// same archive, each in a child process of its own so that its peak resident
// size can be read. Makes its archives with Info-ZIP `zip` in a scratch folder.
//
//   unzip_bench [megabytes ...]     (default: 25 100)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/text_codec.h"
#include "updater/unzip_package.h"

namespace fs = std::filesystem;

namespace {

// The files are spread over 12 folders by i % 12.
constexpr int kFiles = 300;
// Each size is unpacked this many times; the shortest time and the largest peak resident size are
// kept.
constexpr int kRounds = 3;

// Files of a program folder: half of them text-like (compresses well), half
// random (as images and compressed data do not compress).
void MakeTree(const fs::path& root, std::size_t totalBytes)
{
    // A fixed seed, so every run makes the same tree and therefore the same archive.
    std::mt19937_64 gen(7);
    // Integer division drops the remainder: for 25 MB, 26214400 / 300 gives 87381 bytes per file.
    const std::size_t each = totalBytes / kFiles;
    const std::string words = "ECG record page frame upload index 升级 version ";
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = root / ("dir" + std::to_string(i % 12)) / ("file" + std::to_string(i) + ".dat");
        fs::create_directories(file.parent_path());
        std::string data(each, '\0');
        if (i % 2 == 0) {
            for (std::size_t k = 0; k < each; ++k)
                data[k] = words[(k + gen() % 7) % words.size()];
        } else {
            // Odd files are filled 8 random bytes at a time; a shorter tail stays zero, 5 bytes
            // for an 87381-byte file.
            for (std::size_t k = 0; k + 8 <= each; k += 8) {
                const auto v = gen();
                std::memcpy(&data[k], &v, 8);
            }
        }
        std::ofstream(file, std::ios::binary) << data;
    }
}

struct Sample {
    double seconds;
    long maxRssKb;
    int status;
};

template <class Child>
Sample RunChild(Child child)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // The child exits with the callable's result through _exit, which skips the copied atexit
    // handlers and stdio flushes of the parent.
    if (pid == 0)
        _exit(child());
    int status = 0;
    rusage usage{};
    // wait4 returns that one child's resource use, so ru_maxrss is its own peak, apart from the
    // parent's.
    wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A child that did not exit normally, such as one killed by a signal, reports status -1.
    return {took.count(), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {25, 100};

    std::string tmpl = (fs::temp_directory_path() / "unzip_bench_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable string.
    const fs::path scratch = mkdtemp(tmpl.data());
    std::printf("%8s %8s %10s %10s %7s %12s %12s\n", "MB", "archive", "ours s", "unzip s", "ratio", "ours RSS kB",
                "unzip RSS kB");
    for (int mb : sizes) {
        const fs::path src = scratch / "src";
        const fs::path archive = scratch / "update.zip";
        // The previous size's tree and archive are removed first, since zip -r would otherwise add
        // to an existing archive.
        fs::remove_all(src);
        fs::remove(archive);
        MakeTree(src, static_cast<std::size_t>(mb) * 1024 * 1024);
        const std::string zip = "cd " + src.string() + " && zip -q -r " + archive.string() + " .";
        if (std::system(zip.c_str()) != 0)
            return 1;

        // Starting at 1e9 lets the first round's time always replace it.
        double best[2] = {1e9, 1e9};
        long rss[2] = {0, 0};
        for (int round = 0; round < kRounds; ++round) {
            const fs::path ours = scratch / "ours";
            const fs::path theirs = scratch / "theirs";
            fs::remove_all(ours);
            fs::remove_all(theirs);
            // Only our folder is made here; unzip -d creates its own.
            fs::create_directories(ours);
            const Sample a = RunChild(
                [&] { return UnzipToFolder(Utf8ToWide(archive.string()), Utf8ToWide(ours.string())) ? 0 : 1; });
            const Sample b = RunChild([&] {
                execlp("unzip", "unzip", "-o", "-q", archive.c_str(), "-d", theirs.c_str(), nullptr);
                // execlp returns only when it fails, so 127 means unzip could not be started.
                return 127;
            });
            if (a.status != 0 || b.status != 0) {
                std::fprintf(stderr, "unpacking failed: ours %d, unzip %d\n", a.status, b.status);
                return 1;
            }
            best[0] = std::min(best[0], a.seconds);
            best[1] = std::min(best[1], b.seconds);
            rss[0] = std::max(rss[0], a.maxRssKb);
            rss[1] = std::max(rss[1], b.maxRssKb);
        }
        // The install folder with its lock is the installation's own.
        if (std::system(("diff -r -q -x .install " + (scratch / "ours").string() + " " + (scratch / "theirs").string())
                            .c_str()) != 0)
            return 1;
        // The ratio is our best time over unzip's: below 1 means ours was faster.
        std::printf("%8d %8.1f %10.3f %10.3f %7.2f %12ld %12ld\n", mb,
                    static_cast<double>(fs::file_size(archive)) / (1024 * 1024), best[0], best[1], best[0] / best[1],
                    rss[0], rss[1]);
    }
    // Reached only on success; each early return leaves the scratch folder in place.
    fs::remove_all(scratch);
    return 0;
}
