/*
 * Table-driven tests of two FileTrustPolicy checks on plain values, with no files touched.
 * mayFollow decides from a link's owner and the client's uid whether a link is followed.
 * otherWriters takes a directory's stat, the client's uid and the owner of the entry taken from
 * it, and returns a text naming who else could replace that entry, empty when nobody can.
 */
#include "app/FileTrustPolicy.h"

#include <gtest/gtest.h>

// A link is followed only when root or the client's own user owns it.
TEST(FileTrustPolicy, FollowsOnlyLinksOfRootOrThisUser)
{
    // Each row gives the link's owner, the client's uid and the expected answer; 65534 and 1001
    // are users that are neither root nor the client.
    const struct {
        const char* name;
        uid_t linkOwner;
        uid_t self;
        bool follow;
    } rows[] = {
        {"root's link, root client", 0, 0, true},
        {"another user's link, root client", 65534, 0, false},
        {"root's link, user client", 0, 1000, true},
        {"own link, user client", 1000, 1000, true},
        {"another user's link, user client", 1001, 1000, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FileTrustPolicy::mayFollow(r.linkOwner, r.self), r.follow) << r.name;
}

// Who else can put something in place of the entry a walk takes from a directory, for
// the start's warning. A sticky directory protects an entry of root or this user only.
TEST(FileTrustPolicy, OtherWritersOfADirectory)
{
    const uid_t root = 0, user = 1000, other = 65534;
    // Each row gives the directory's owner, group and mode bits, the client's uid, the entry's
    // owner and the expected text, where an empty text means no other writer.
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t self;
        const uid_t* entryOwner;  // null: the entry does not exist
        const char* who;
    } rows[] = {
        {"root's 0755, root client", 0, 0, 0755, 0, &root, ""},
        {"root's 0775 of group root", 0, 0, 0775, 0, &root, ""},
        {"root's 0775 of group 100", 0, 100, 0775, 0, &root, "group 100"},
        {"world-writable", 0, 0, 0777, 0, &root, "every user"},
        {"world-writable, the entry missing", 0, 0, 0777, 0, nullptr, "every user"},
        {"sticky world-writable like /tmp, root's entry", 0, 0, 01777, 0, &root, ""},
        {"sticky world-writable, the user client's own entry", 0, 0, 01777, 1000, &user, ""},
        {"sticky world-writable, root's entry, user client", 0, 0, 01777, 1000, &root, ""},
        {"sticky world-writable, another user's entry", 0, 0, 01777, 0, &other, "every user"},
        {"sticky world-writable, the entry missing (anyone may create it)", 0, 0, 01777, 0, nullptr, "every user"},
        {"sticky group-writable of group 100, another user's entry", 0, 100, 01770, 0, &other, "group 100"},
        {"sticky, but another user's directory", 1000, 1000, 01777, 0, &root, "its owner, user 1000"},
        {"another user's 0755, root client", 1000, 1000, 0755, 0, &root, "its owner, user 1000"},
        {"another user's 0500 (the owner may change the mode)", 1000, 1000, 0500, 0, &root, "its owner, user 1000"},
        {"own 0700, user client", 1000, 1000, 0700, 1000, &user, ""},
        {"root's 0755, user client", 0, 0, 0755, 1000, &user, ""},
        {"own 0770 of own group, user client", 1000, 1000, 0770, 1000, &user, "group 1000"},
    };
    for (const auto& r : rows) {
        // Zero-initialised so that the fields the rows do not set hold zeros; S_IFDIR is added so
        // the stat describes a directory.
        struct stat st = {};
        st.st_mode = S_IFDIR | r.mode;
        st.st_uid = r.owner;
        st.st_gid = r.group;
        // Example: "sticky world-writable, another user's entry" has mode 01777 and the entry
        // owned by 65534, which is neither root nor the client 0, so the sticky bit does not
        // protect it and the expected text is "every user".
        EXPECT_EQ(FileTrustPolicy::otherWriters(st, r.self, r.entryOwner), r.who) << r.name;
    }
}
