#include "app/WholeFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Makes a file of `size` bytes without writing them (a hole).
void makeSized(const std::string& path, off_t size)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(ftruncate(fd.get(), size), 0);
}

// Binds the unix socket `s` at `path`.
void bindAt(const UniqueFd& s, const std::string& path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

}  // namespace

// A file a setting names is read only when it is a regular file within the bound; every
// other kind is refused at once (a FIFO without a writer included: the read never waits),
// with words that say what it is or how large.
TEST(WholeFile, ReadRegularRefusesEveryOtherKindAtOnce)
{
    TempDir dir;
    writeWholeFile(dir.file("good"), "-----BEGIN CERTIFICATE-----\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bindAt(sock, dir.file("sock"));
    makeSized(dir.file("large"), off_t(128) << 20);
    makeSized(dir.file("limit"), off_t(WholeFile::kMaxReadBytes));
    makeSized(dir.file("past"), off_t(WholeFile::kMaxReadBytes) + 1);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int err;
        std::string why;
        size_t bytes;
    } cases[] = {
        {dir.file("good"), 0, "", 28},
        {dir.file("limit"), 0, "", WholeFile::kMaxReadBytes},
        {dir.file("fifo"), EINVAL, "it is a FIFO, not a regular file", 0},
        {dir.file("sock"), EINVAL, "it is a socket, not a regular file", 0},
        {"/dev/zero", EINVAL, "it is a device, not a regular file", 0},
        {dir.file("dir"), EINVAL, "it is a directory, not a regular file", 0},
        {dir.file("large"), EFBIG, "it is 134217728 bytes, more than the 4 MiB allowed", 0},
        {dir.file("past"), EFBIG, "it is 4194305 bytes, more than the 4 MiB allowed", 0},
        {dir.file("missing"), ENOENT, "No such file or directory", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string bytes = "left over", why;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(WholeFile::readRegular(c.path, bytes, why), c.err);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(bytes.size(), c.bytes);
        if (c.err != 0) {
            EXPECT_EQ(why, c.why);
        }
    }
}

// What a caller keeps open is the file that was read, with its stat.
TEST(WholeFile, ReadRegularKeepsTheFileOpenWhenAsked)
{
    TempDir dir;
    writeWholeFile(dir.file("store"), "a\tb\n");
    std::string bytes, why;
    WholeFile::Opened opened;
    ASSERT_EQ(WholeFile::readRegular(dir.file("store"), bytes, why, &opened), 0);
    EXPECT_EQ(bytes, "a\tb\n");
    ASSERT_GE(opened.fd.get(), 0);
    EXPECT_EQ(opened.st.st_size, 4);
    EXPECT_TRUE(S_ISREG(opened.st.st_mode));
}

// A link of another user on the way is not followed, and the words name it.
TEST(WholeFile, ReadRegularRefusesALinkOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    TempDir dir;
    writeWholeFile(dir.file("ca.pem"), "x");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(dir.file("ca.pem").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    std::string bytes, why;
    EXPECT_EQ(WholeFile::readRegular(link, bytes, why), EPERM);
    EXPECT_EQ(why, link + " is a symbolic link of user 65534; only links of root or of this client's user (0) are "
                          "followed");
}
