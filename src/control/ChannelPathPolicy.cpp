/*
 * Turns one stat result into what the command channel does with a path, whether an opened entry
 * counts as ours, and how an entry is worded in messages. All three read only the given stat and
 * arguments, and keep no state between calls.
 */
#include "control/ChannelPathPolicy.h"

#include <cstdio>

ChannelPathPolicy::Action ChannelPathPolicy::decide(bool found, const struct stat& st, mode_t type, mode_t mode,
                                                    uid_t owner)
{
    if (!found)
        return Action::Create;
    // A differing type or owner replaces, whatever the mode. A link seen by lstat has type
    // S_IFLNK, so it can never come out as Use.
    if ((st.st_mode & S_IFMT) != type || st.st_uid != owner)
        return Action::Replace;
    // Only a FIFO's mode must match here: with `mode` 0700, a directory of ours at 0755 still
    // comes out as Use.
    if (type == S_IFIFO && (st.st_mode & 07777) != mode)
        return Action::Replace;
    return Action::Use;
}

bool ChannelPathPolicy::isOurs(const struct stat& st, mode_t type, mode_t mode, uid_t owner)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == owner && (st.st_mode & 07777) == mode;
}

std::string ChannelPathPolicy::describe(const struct stat& st, uid_t owner)
{
    const char* kind;
    switch (st.st_mode & S_IFMT) {
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFDIR: kind = "a directory"; break;
    case S_IFREG: kind = "a regular file"; break;
    case S_IFLNK: kind = "a symbolic link"; break;
    case S_IFSOCK: kind = "a socket"; break;
    case S_IFCHR: kind = "a character device"; break;
    case S_IFBLK: kind = "a block device"; break;
    default: kind = "an entry of unknown type"; break;
    }
    std::string text = kind;
    char buf[64];
    if (st.st_uid != owner) {
        snprintf(buf, sizeof buf, " of user %u", unsigned(st.st_uid));
        text += buf;
    }
    // A link's permission bits are left out of the text, so a planted link reads "a symbolic link
    // of user 4321".
    if (!S_ISLNK(st.st_mode)) {
        snprintf(buf, sizeof buf, " with mode %04o", unsigned(st.st_mode & 07777));
        text += buf;
    }
    return text;
}
