// UniqueFd: owns one file descriptor and closes it when it goes or is replaced. Not
// copyable; one owner, any thread.
#pragma once

#include <unistd.h>

class UniqueFd {
public:
    explicit UniqueFd(int f = -1) : fd(f) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // Closes what is held and takes `f`.
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int get() const { return fd; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }

private:
    int fd;
};
