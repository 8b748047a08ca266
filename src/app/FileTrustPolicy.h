// FileTrustPolicy: which links on the way to a file this client may follow, and who else
// can change a directory's entries, decided from lstat/stat results alone. A client that
// runs as root and follows a link another user planted would rewrite whatever the link
// names; so a link is followed only when root or this client's user owns it (the kernel's
// protected_symlinks rule, applied to every link, not only in sticky directories).
//
// Pure functions; any thread, no lock. WholeFile applies mayFollow to every link it
// resolves; the start warns with otherWriters about every directory of that walk.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

class FileTrustPolicy {
public:
    // True when a link owned by `linkOwner` may be followed by a process of user `self`.
    static bool mayFollow(uid_t linkOwner, uid_t self);

    // Who besides root and `self` can put something else in place of the entry a walk
    // takes from the directory `dir` (its stat): "" for nobody, else "every user", "group
    // 100" (a writable group other than root's) or "its owner, user 1000" (an owner may
    // always change the mode). `entryOwner` is the owner of that entry, null when it does
    // not exist (yet). A sticky directory (like /tmp) lets others add entries but remove
    // or rename only their own: the entry is safe there when root or `self` owns it.
    static std::string otherWriters(const struct stat& dir, uid_t self, const uid_t* entryOwner);

    // Why the link `link` of user `owner` was not followed, as said to a user of `self`.
    static std::string refusedLink(const std::string& link, uid_t owner, uid_t self);
};
