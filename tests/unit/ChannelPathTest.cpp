// Taking a command-channel path over from whatever another user left there, in a sticky
// directory like /tmp: as root it always works and deletes nothing recursively; as
// anyone else it fails with a text that names the path and what is there.
#include "TestSupport.h"
#include "app/WholeFile.h"
#include "control/ChannelPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Owner given to every planted entry; the expected notes and errors name it as "user 4321".
const uid_t kOther = 4321;
const uid_t kNobody = 65534;

// Mode 01777 sets the sticky bit, so in this directory only root or an entry's owner can rename or
// remove that entry. That is what stops a client that is not root from replacing another user's
// entry.
struct StickyDir : TempDir {
    StickyDir() { chmod(path().c_str(), 01777); }
};

void chownOther(const std::string& p)
{
    // lchown changes the entry itself rather than what a link points to, so a planted link becomes
    // the other user's while its target keeps its owner.
    ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0) << strerror(errno);
}

// A directory of another user with a file of theirs in it.
void nonEmptyDirOfOther(const std::string& p)
{
    // The expected texts quote this mode as "with mode 0755" for the directory that cannot simply
    // be removed.
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    writeWholeFile(p + "/x", "theirs");
    chownOther(p + "/x");
    chownOther(p);
}

// Runs `take` in a child as user `uid`; its error text.
std::string takeAs(uid_t uid, const std::string& path, mode_t type, mode_t mode)
{
    // The pipe carries the child's error text back; the child writes into p[1] and the parent
    // reads p[0] until end of file.
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    // The user change happens in a forked child, so the test process stays root for the remaining
    // cases.
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        std::string text = "cannot become the user";
        // Groups are set while still root, because after setresuid to another user the process can
        // no longer change them. If any step fails, the text stays "cannot become the user", so
        // the comparison fails instead of take running as root.
        if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
            std::vector<wxString> notes;
            // take returns an empty text on success and the error text otherwise.
            text = ChannelPath::take(path, type, mode, "make %s failed, %s", notes).utf8_string();
        }
        ssize_t n = write(p[1], text.data(), text.size());
        // _exit leaves the forked copy without running exit handlers or the test framework's
        // teardown; the parent never checks this status.
        _exit(n == ssize_t(text.size()) ? 0 : 1);
    }
    // Closing the parent's write end lets readAll see end of file once the child exits; with it
    // open, the read would never end.
    close(p[1]);
    std::string out;
    WholeFile::readAll(p[0], out);
    close(p[0]);
    int status = 0;
    // The child is reaped here; only its text decides the test.
    waitpid(child, &status, 0);
    return out;
}

std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened yields an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    // Sorted so callers can compare against fixed lists; the first test relies on "zkclient" being
    // names[0] and the moved-aside entry names[1].
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ChannelPath, RootTakesOverWhateverAnotherUserLeft)
{
    // Planting entries of another owner needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // What links point to: neither may change.
    static TempDir outside;
    // Static, so the capture-less plant lambdas below can refer to target and outside.
    static const std::string target = outside.file("target");
    writeWholeFile(target, "keep");
    chmod(target.c_str(), 0644);
    chmod(outside.path().c_str(), 0755);
    struct Case {
        const char* name;
        mode_t type;
        std::function<void(const std::string&)> plant;
        const char* note;  // the start of the one note, "" for none
        bool keptAside;     // the other user's entry is still there, moved aside
    } cases[] = {
        {"nothing", S_IFIFO, [](const std::string&) {}, "", false},
        {"a FIFO of another user", S_IFIFO,
         [](const std::string& p) { mkfifo(p.c_str(), 0666), chownOther(p); },
         "IPC Server removed a FIFO of user 4321", false},
        {"a link to a file", S_IFIFO,
         [](const std::string& p) { symlink(target.c_str(), p.c_str()), chownOther(p); },
         "IPC Server removed a symbolic link of user 4321", false},
        {"a non-empty directory for a FIFO", S_IFIFO, nonEmptyDirOfOther,
         "IPC Server moved a directory of user 4321 with mode 0755 from ", true},
        {"an empty directory of another user", S_IFDIR,
         [](const std::string& p) { mkdir(p.c_str(), 0777), chownOther(p); },
         "IPC Server removed a directory of user 4321", false},
        {"a non-empty directory of another user", S_IFDIR, nonEmptyDirOfOther,
         "IPC Server moved a directory of user 4321 with mode 0755 from ", true},
        {"a link to a directory", S_IFDIR,
         [](const std::string& p) { symlink(outside.path().c_str(), p.c_str()), chownOther(p); },
         "IPC Server removed a symbolic link of user 4321", false},
    };
    // Each case gets a fresh sticky directory, so no entry from an earlier case is left in it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StickyDir tmp;
        const std::string path = tmp.file("zkclient");
        // Expected permissions, checked exactly against st_mode & 07777 below.
        const mode_t mode = c.type == S_IFDIR ? 0700 : 0600;
        c.plant(path);
        std::vector<wxString> notes;
        EXPECT_EQ(ChannelPath::take(path, c.type, mode, "make %s failed, %s", notes), "");
        struct stat st;
        // lstat rather than stat, so a link still left at the path shows as a link and fails the
        // type check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, 0u);
        if (*c.note) {
            ASSERT_EQ(notes.size(), 1u);
            // rfind(note, 0) == 0 tests only the start of the note; the move notes go on with the
            // source and aside paths.
            EXPECT_EQ(notes[0].utf8_string().rfind(c.note, 0), 0u) << notes[0];
        } else {
            EXPECT_TRUE(notes.empty());
        }
        // Nothing but ours, and the other user's directory with what was in it.
        std::vector<std::string> names = entriesOf(tmp.path());
        // Exactly the new entry, or the new entry plus the other user's directory when it was
        // moved aside.
        ASSERT_EQ(names.size(), c.keptAside ? 2u : 1u);
        EXPECT_EQ(names[0], "zkclient");
        if (c.keptAside) {
            const std::string aside = tmp.file(names[1]);
            // The move note must name the exact place the directory went.
            EXPECT_NE(notes[0].Find(wxString::FromUTF8(" aside to " + aside)), wxNOT_FOUND) << notes[0];
            EXPECT_EQ(readWholeFile(aside + "/x"), "theirs");
        }
        // The link targets keep their content and mode, so take acted on the links themselves and
        // not on what they point to.
        EXPECT_EQ(readWholeFile(target), "keep");
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(stat(outside.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST(ChannelPath, OurOwnEntryIsKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    StickyDir tmp;
    const std::string fifo = tmp.file("req"), dir = tmp.file("dir");
    // The entries here belong to the test's own user, root.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeWholeFile(dir + "/socket", "");
    struct stat before, after;
    ASSERT_EQ(lstat(fifo.c_str(), &before), 0);
    std::vector<wxString> notes;
    // The format text is given but never used here, since take succeeds.
    EXPECT_EQ(ChannelPath::take(fifo, S_IFIFO, 0600, "%s%s", notes), "");
    EXPECT_EQ(ChannelPath::take(dir, S_IFDIR, 0700, "%s%s", notes), "");
    ASSERT_EQ(lstat(fifo.c_str(), &after), 0);
    // An unchanged inode shows the FIFO was kept, not removed and made again.
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(lstat(dir.c_str(), &after), 0);
    // The existing directory is kept, and its mode is brought from 0755 to the 0700 asked for.
    EXPECT_EQ(after.st_mode & 07777, 0700u);
    // Its content is left alone.
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"socket"});
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(entriesOf(tmp.path()), (std::vector<std::string>{"dir", "req"}));
}

// Not root: another user's entry in a sticky directory cannot be moved, and the start
// is told which path and what is there.
TEST(ChannelPath, AnotherUsersEntryStopsAClientThatIsNotRoot)
{
    // Root is needed to plant another user's entry and, in takeAs, to become a third user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play two users";
    struct Case {
        mode_t type;
        const char* what;
    } cases[] = {
        {S_IFIFO, "a directory of user 4321 with mode 0755"},
        {S_IFDIR, "a directory of user 4321 with mode 0755"},
    };
    // The same refusal whether a FIFO or a directory was wanted at the path.
    for (const Case& c : cases) {
        StickyDir tmp;
        const std::string path = tmp.file("zkclient_ipc");
        nonEmptyDirOfOther(path);
        // kNobody is neither the entry's owner nor the sticky directory's, so the rename aside
        // fails with error 1.
        std::string error = takeAs(kNobody, path, c.type, c.type == S_IFDIR ? 0700 : 0600);
        EXPECT_EQ(error, "IPC Server cannot use " + path + ": " + c.what +
                             " is there and cannot be moved aside, error 1 (Operation not permitted)");
        // After the refusal the directory is still in place, holding what it held.
        EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"zkclient_ipc"});
        EXPECT_EQ(readWholeFile(path + "/x"), "theirs");
    }
}
