// ChannelPathPolicy: what the command channel's start does with whatever it finds at one
// of its paths (the two FIFOs, the socket directory), decided from lstat alone. Nothing
// found there is ever followed, written to or trusted unless this user made it.
//
// Pure functions; any thread, no lock. ChannelPath carries the decision out.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

class ChannelPathPolicy {
public:
    enum class Action {
        Create,   // nothing there: make it
        Use,      // ours, of the right type, not a link (a FIFO also of the right mode): use it
        Replace,  // anything else: put a new one in its place (the entry itself moves, never what a link points to)
    };

    // `found` false: lstat found nothing (then `st` is not read). `type` is S_IFIFO or
    // S_IFDIR, `mode` the permissions it must end up with, `owner` the user it must
    // belong to. A directory of ours is used whatever its mode (its mode is then set):
    // its permissions count at every lookup. A FIFO of ours with another mode is
    // replaced: whoever opened it while the mode let them would keep that descriptor,
    // and read requests or replies, after a change of mode.
    static Action decide(bool found, const struct stat& st, mode_t type, mode_t mode, uid_t owner);

    // Ours to use: of `type`, owned by `owner`, with exactly `mode`. Checked on what was
    // opened (fstat): lstat sees a link as a link, so one planted in the place fails.
    static bool isOurs(const struct stat& st, mode_t type, mode_t mode, uid_t owner);

    // What an entry is, for messages: "a FIFO of user 4321 with mode 0600", "a symbolic
    // link", "a directory with mode 0755" (the user only when it is not `owner`).
    static std::string describe(const struct stat& st, uid_t owner);
};
