#include "app/ErrnoText.h"

#include <gtest/gtest.h>

#include <cerrno>

// Every log line that reports an error number reads "error N (the library's text)".
TEST(ErrnoText, NumberThenLibraryText)
{
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {ENOENT, "error 2 (No such file or directory)"},
        {EACCES, "error 13 (Permission denied)"},
        {0, "error 0 (Success)"},
        // A negative number prints as the unsigned long it converts to, as the inline
        // formats did.
        {-1, "error 18446744073709551615 (Unknown error -1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrnoText::of(c.err), c.text) << c.err;
}

TEST(ErrnoText, InsideALogFormat)
{
    EXPECT_EQ(wxString::Format("IPC read failed, %s", ErrnoText::of(EAGAIN)),
              "IPC read failed, error 11 (Resource temporarily unavailable)");
}
