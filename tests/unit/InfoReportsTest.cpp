/*
 * Checks that the SERVER INFO text from InfoReports::serverInfo holds the STATE line for each
 * state code, with " (error)" added when the error flag is set.
 */
#include "control/InfoReports.h"

#include "records/ConnectionEvent.h"

#include <gtest/gtest.h>

// The STATE line of SERVER INFO for each connection state a server can be reported in.
TEST(InfoReports, ServerInfoStateLineFollowsTheConnectionState)
{
    const struct {
        int32_t state;
        bool error;
        const char* line;
    } rows[] = {
        {4, false, "STATE: Connecting\n"},
        {4, true, "STATE: Connecting (error)\n"},
        {1, false, "STATE: Connected\n"},
        {1, true, "STATE: Connected (error)\n"},
        {3, false, "STATE: Logged in\n"},
        {3, true, "STATE: Logged in (error)\n"},
    };
    for (const auto& r : rows) {
        ConnectionEvent c;
        c.state = r.state;
        c.error = r.error;
        const wxString text = InfoReports::serverInfo(c, "", "", 0);
        // Find gives wxNOT_FOUND when the line is absent; a failure prints the state, the flag and
        // the whole report.
        EXPECT_NE(text.Find(r.line), wxNOT_FOUND) << "state " << r.state << " error " << r.error << "\n" << text;
    }
}
