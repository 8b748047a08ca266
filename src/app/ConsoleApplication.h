// ConsoleApplication: the one application object, the framework's console application
// and the LocalApplication in one. Created by the factory that main registers.
#pragma once

#include "app/LocalApplication.h"

#include <wx/app.h>

class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();

    bool OnInit() override;
    // Records logged on worker threads wait for an idle main loop, which a steady flow
    // of events never reaches; they are written after each batch of events instead.
    void ProcessPendingEvents() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // `-h` prints the usage on standard output (so it pages and pipes), status 0.
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    // A wrong command line ends the start with status 1, the usage on standard error.
    bool OnCmdLineError(wxCmdLineParser& parser) override;

    // The process entry: installs the assertion handler, seeds the generator, detects
    // the platform and runs the framework; returns the process's exit status.
    static int runMain(int argc, char** argv);
    // The framework's application creator.
    static wxAppConsole* create();
};
