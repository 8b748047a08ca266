/*
 * Joins the framework's console application to LocalApplication. runMain prepares the process and
 * registers create as the application factory. The framework's init and command-line hooks forward
 * to OnInitImpl, declareOptions and readOptions. The exit status is passed back through Platform's
 * processExitCode.
 */
#include "app/ConsoleApplication.h"

#include "app/AssertHandler.h"
#include "app/Platform.h"
#include "app/PosixEventLog.h"

#include <wx/cmdline.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <csignal>
#include <cstdio>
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

void ConsoleApplication::ProcessPendingEvents()
{
    wxAppConsole::ProcessPendingEvents();
    wxLog::FlushActive();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    declareOptions(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return readOptions(parser);
}

bool ConsoleApplication::OnCmdLineHelp(wxCmdLineParser& parser)
{
    wxMessageOutputStderr toStdout(stdout);
    // The parser prints usage through the global message output. That output is swapped for one
    // writing to stdout and restored afterwards.
    wxMessageOutput* previous = wxMessageOutput::Set(&toStdout);
    parser.Usage();
    wxMessageOutput::Set(previous);
    fflush(stdout);
    // Returning false ends the start after the usage is printed, and OnInit is not run.
    return false;
}

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    Platform::get().processExitCode = 1;
    return wxAppConsole::OnCmdLineError(parser);
}

wxAppConsole* ConsoleApplication::create()
{
    // No application object is made unless runMain has done its setup first.
    if (!Platform::mainEntered)
        return nullptr;
    ConsoleApplication* a = new ConsoleApplication;
    // A write past the file size limit (a log under `ulimit -f`) fails with EFBIG
    // instead of ending the client; a pipe's reader that left gives EPIPE.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    a->SetSignalHandler(SIGTERM, &LocalApplication::onSigterm);
    return a;
}

int ConsoleApplication::runMain(int argc, char** argv)
{
    AssertHandler::install();
    PosixEventLog::openSystemLog();
    srand(static_cast<unsigned>(time(nullptr)));
    Platform::detectPlatform();
    Platform::mainEntered = true;
    wxApp::SetInitializerFunction(&ConsoleApplication::create);
    wxEntry(argc, argv);
    // wxEntry's own result is not used; the status recorded during the run is returned.
    return Platform::get().processExitCode;
}
