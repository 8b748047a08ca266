#include "app/ConsoleApplication.h"

#include "app/Platform.h"

#include <wx/cmdline.h>
#include <wx/init.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

ConsoleApplication::ConsoleApplication()
{
    app = this;
}

bool ConsoleApplication::OnInit()
{
    return OnInitImpl();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    declareOptions(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return readOptions(parser);
}

wxAppConsole* ConsoleApplication::create()
{
    if (!Platform::mainEntered)
        return nullptr;
    ConsoleApplication* a = new ConsoleApplication;
    signal(SIGPIPE, SIG_IGN);
    return a;
}

int ConsoleApplication::runMain(int argc, char** argv)
{
    srand(static_cast<unsigned>(time(nullptr)));
    Platform::detectPlatform();
    Platform::mainEntered = true;
    wxApp::SetInitializerFunction(&ConsoleApplication::create);
    wxEntry(argc, argv);
    return Platform::get().processExitCode;
}
