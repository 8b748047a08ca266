// ChannelPath: puts one entry of the command channel (a FIFO or the socket directory) at
// its path, owned by this user with exactly its mode, whatever was there before.
//
// One of ours that ChannelPathPolicy keeps is used as it is. Anything else is taken over
// without following links and without a window for another user: a new entry is made
// under a unique name in the same directory and exchanged with the old one in a single
// rename, so the path never stands empty. The old entry is left under that unique name;
// a non-directory or an empty directory is then removed, a directory with something in
// it stays there (never deleted recursively) and is reported. Where the rename is not
// allowed (another user's entry in a sticky directory, for anyone but root) the path
// cannot be had and the error says what is there. Each round starts again from what is
// at the path, so a user who re-creates it between two steps only costs a round.
//
// Plain system calls and no lock or logging of its own: any thread. The command channel's
// start calls it on the main thread and logs what it returns.
#pragma once

#include <wx/string.h>

#include <string>
#include <sys/types.h>
#include <vector>

class ChannelPath {
public:
    // Makes `path` an entry of `type` (S_IFIFO or S_IFDIR) of this user with exactly
    // `mode`. "" on success, else what is wrong there; `makeFailText` ("... %s ... %s":
    // path, error) words a failure to make the new entry. `notes` gets one line for each
    // entry of someone else's that was removed or moved aside.
    static wxString take(const std::string& path, mode_t type, mode_t mode, const char* makeFailText,
                         std::vector<wxString>& notes);

    // Rounds before another user re-creating the path wins.
    static int maxRounds;
};
