// Entry point for test programs whose servers need fixed ports (80, 8081, 123):
// the program starts itself again inside a private network namespace, where
// only a loopback interface exists, those ports are free and nothing can leave
// the machine. It also gets a private process namespace with its own /proc, so
// that a test looking for running processes by name sees only its own. Needs
// root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kInsideMarker = "ECG_TEST_IN_NETNS";

int ReenterInPrivateNetwork(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    setenv(kInsideMarker, "1", 1);
    std::vector<const char*> args = {"unshare", "-n",           "-p",
                                     "-f",      "--kill-child", "--mount-proc",
                                     "sh",      "-c",           "ip link set lo up && exec \"$0\" \"$@\"",
                                     self};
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
    if (!std::getenv(kInsideMarker))
        return ReenterInPrivateNetwork(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
