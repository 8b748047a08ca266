/*
 * Judges from stat results alone which links may be followed and who besides root and `self` could
 * replace a directory entry, and words the refusal of a link.
 */
#include "app/FileTrustPolicy.h"

bool FileTrustPolicy::mayFollow(uid_t linkOwner, uid_t self)
{
    return linkOwner == 0 || linkOwner == self;
}

std::string FileTrustPolicy::otherWriters(const struct stat& dir, uid_t self, const uid_t* entryOwner)
{
    if (dir.st_uid != 0 && dir.st_uid != self)
        return "its owner, user " + std::to_string(dir.st_uid);
    // Checked before the write bits: /tmp (root, 1777) with an entry owned by `self` gives "", but
    // a missing entry (null) falls through to "every user".
    if ((dir.st_mode & S_ISVTX) && entryOwner && (*entryOwner == 0 || *entryOwner == self))
        return "";
    if (dir.st_mode & S_IWOTH)
        return "every user";
    // A directory writable only by group 0 counts as root's and names nobody.
    if ((dir.st_mode & S_IWGRP) && dir.st_gid != 0)
        return "group " + std::to_string(dir.st_gid);
    return "";
}

std::string FileTrustPolicy::refusedLink(const std::string& link, uid_t owner, uid_t self)
{
    return link + " is a symbolic link of user " + std::to_string(owner) +
           "; only links of root or of this client's user (" + std::to_string(self) + ") are followed";
}
