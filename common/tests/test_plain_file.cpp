// Opening a file by a name another user could have put something at.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/plain_file.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from a fresh "plain" folder under the working directory holding one file "file"
// with "bytes", and the folder is removed afterwards.
class PlainFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::current_path() / "plain";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        std::ofstream(m_dir / "file") << "bytes";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Path(const char* name) const { return (m_dir / name).string(); }

    // The errno of a refused open, or 0 when a descriptor came back.
    static int Refusal(const std::string& path, int flags, unsigned checks = kPlainOneLink)
    {
        // Cleared first so that a refusal which sets no errno comes back as 0 rather than some
        // earlier call's value.
        errno = 0;
        // The mode 0600 only takes effect when O_CREAT actually makes the file.
        const int fd = OpenPlainFile(path.c_str(), flags, 0600, checks);
        if (fd < 0)
            return errno;
        ::close(fd);
        return 0;
    }

    fs::path m_dir;
};

}  // namespace

// As asserted: a symbolic link gives ELOOP and a folder, fifo or character device gives EINVAL
// under any checks; O_EXCL gives EEXIST for whatever stands at the name; a second hard link gives
// EMLINK only under kPlainOneLink.
TEST_F(PlainFile, KeepsOnlyARegularFileReachedWithoutALink)
{
    fs::create_symlink(Path("file"), Path("link"));
    fs::create_directory(Path("folder"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    // The hard link raises the link count of "file" too, so "alone" serves as the one-link file
    // that must be accepted.
    fs::create_hard_link(Path("file"), Path("second-name"));
    std::ofstream(m_dir / "alone") << "x";

    const struct {
        const char* name;
        int flags;
        unsigned checks;
        int expected;
    } cases[] = {
        {"alone", O_RDONLY, kPlainOneLink, 0},
        {"link", O_RDONLY, kPlainAny, ELOOP},
        {"folder", O_RDONLY, kPlainAny, EINVAL},
        // Neither end of a pipe without a peer may hold the caller.
        {"fifo", O_RDONLY, kPlainAny, EINVAL},
        {"fifo", O_WRONLY, kPlainAny, EINVAL},
        // An exclusive create is refused by whatever stands at the name.
        {"fifo", O_WRONLY | O_CREAT | O_EXCL, kPlainAny, EEXIST},
        {"link", O_WRONLY | O_CREAT | O_EXCL, kPlainAny, EEXIST},
        {"second-name", O_RDONLY, kPlainOneLink, EMLINK},
        {"second-name", O_RDONLY, kPlainAny, 0},
        {"missing", O_RDONLY, kPlainAny, ENOENT},
        {"made", O_WRONLY | O_CREAT | O_EXCL, kPlainOneLink | kPlainOwnFile, 0},
        {"made", O_WRONLY | O_CREAT | O_EXCL, kPlainAny, EEXIST},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Refusal(Path(c.name), c.flags, c.checks), c.expected) << c.name << " flags " << c.flags;
    // A character device is refused like a fifo, even when opened for writing.
    EXPECT_EQ(Refusal("/dev/null", O_WRONLY, kPlainAny), EINVAL);
    EXPECT_STREQ(PlainFileReason(ELOOP), "a symbolic link");
}

// As asserted, O_NONBLOCK is set only when the caller passes it, while close-on-exec is always
// set.
TEST_F(PlainFile, TheDescriptorBlocksUnlessAskedNotTo)
{
    const int fd = OpenPlainFile(Path("file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    const int nb = OpenPlainFile(Path("file").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(nb, 0);
    EXPECT_NE(::fcntl(nb, F_GETFL) & O_NONBLOCK, 0);
    ::close(nb);
}

TEST_F(PlainFile, AnotherUsersFileIsRefusedWhenOnlyOwnFilesCount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    // 65534 is simply a uid other than root's; after this the file belongs to someone else.
    ASSERT_EQ(::chown(Path("file").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Refusal(Path("file"), O_RDONLY, kPlainOwnFile), EPERM);
    // Without kPlainOwnFile the owner is not checked, so the same file opens.
    EXPECT_EQ(Refusal(Path("file"), O_RDONLY, kPlainOneLink), 0);

    const int dir = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    errno = 0;
    // The descriptor-relative form applies the same owner check and reports it as -1 with errno
    // EPERM.
    EXPECT_EQ(OpenPlainFileAt(dir, "file", O_RDONLY, 0, kPlainOwnFile), -1);
    EXPECT_EQ(errno, EPERM);
    ::close(dir);
}
