/*
 * Checks that UniqueFd closes its descriptor when destroyed or reset, hands it back untouched on
 * release, and does nothing when empty. Each test opens a real pipe and then probes the ends with
 * fcntl, so closing is seen by the kernel, not just in the object's state.
 */
#include "app/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// fcntl F_GETFD returns -1 for a descriptor that is not open, which tells a closed end from an
// open one.
bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Two descriptors of a fresh pipe; the test owns whichever the owner under test does not.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
};

}  // namespace

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes)
{
    Pipe p;
    {
        UniqueFd a(p.ends[0]);
        UniqueFd b(p.ends[1]);
        EXPECT_EQ(a.get(), p.ends[0]);
    }
    EXPECT_FALSE(isOpen(p.ends[0]));
    EXPECT_FALSE(isOpen(p.ends[1]));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorOnly)
{
    Pipe p;
    UniqueFd owner(p.ends[0]);
    owner.reset(p.ends[1]);
    EXPECT_FALSE(isOpen(p.ends[0]));
    EXPECT_TRUE(isOpen(p.ends[1]));
    owner.reset();
    EXPECT_FALSE(isOpen(p.ends[1]));
    EXPECT_EQ(owner.get(), -1);
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing)
{
    Pipe p;
    int kept = -1;
    {
        UniqueFd owner(p.ends[0]);
        kept = owner.release();
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_EQ(kept, p.ends[0]);
    EXPECT_TRUE(isOpen(kept));
    // After release the test owns both ends and must close them itself.
    close(kept);
    close(p.ends[1]);
}

TEST(UniqueFd, EmptyOwnerClosesNothing)
{
    UniqueFd none;
    EXPECT_EQ(none.get(), -1);
    none.reset();
}
