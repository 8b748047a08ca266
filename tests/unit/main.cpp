// Unit test entry: a console application object exists for the whole run, so tests can
// post thread events and dispatch them with ProcessPendingEvents() without a main loop.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxAppConsole);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv))
        return 1;
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
