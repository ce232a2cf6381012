// Entry point for test programs that mount small file systems of their own
// (a tmpfs that fills up, one made read-only): the program starts itself
// again inside a private mount namespace, where its mounts are seen by no
// other process and vanish with it. Needs root; without it the program runs
// as it is and the tests that need a mount skip themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kInsideMarker = "ECG_TEST_IN_MOUNTNS";

int ReenterInPrivateMounts(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    setenv(kInsideMarker, "1", 1);
    std::vector<const char*> args = {"unshare", "-m", "--propagation", "private", self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", const_cast<char* const*>(args.data()));
    std::perror("exec unshare");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv(kInsideMarker) && geteuid() == 0)
        return ReenterInPrivateMounts(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
