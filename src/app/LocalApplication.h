// LocalApplication: the application's own state and behaviour beside the framework's
// console application object (ConsoleApplication derives from both).
//
// Threads: start-up, every handler and the exit run on the main thread. The
// configuration accessors may be called from any thread; each holds `configMutex`, the
// innermost lock of the system, for its whole duration. `dataMutex` guards the three
// device lists and `connectionStates` (lock order: dataMutex, then the connection
// manager's mutex, then a connection's own locks; configMutex last).
#pragma once

#include "app/Application.h"

#include <wx/config.h>
#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <list>
#include <unordered_map>

class wxAppConsole;
class wxCmdLineParser;
class Controller;
class ConnectionManager;
class ClientDriver;
class IPCServer;
class CustomLog;
class ConnectionState;

class LocalApplication : public Application {
public:
    LocalApplication();
    ~LocalApplication() override;

    // Configuration accessors (any thread; each under configMutex).
    virtual bool writeConfigString(const wxString& key, const wxString& value);
    virtual bool writeConfigBool(const wxString& key, bool value);
    virtual bool writeConfigLong(const wxString& key, int32_t value, bool flush);
    virtual bool readConfigString(const wxString& key, wxString& out);
    virtual bool readConfigStringDefault(const wxString& key, wxString& out, const wxString& def);
    virtual wxString getConfigString(const wxString& key, const wxString& def);
    virtual bool readConfigLong(const wxString& key, long& out, long def);
    virtual long getConfigLong(const wxString& key, long def);
    virtual int getConfigInt(const wxString& key, int def);
    virtual bool getConfigBool(const wxString& key, bool def);

    // PLACEHOLDER (control branch): the server table and its readers, as the device-use
    // branch declares them; that branch's declarations replace this group at merge.
    virtual wxString getConnectionIPAsString(uint16_t connectionId);
    virtual wxString getSSLPeerInfoString(uint16_t connectionId);
    wxString getDeviceListText();
    wxString getClientStateXml();
    std::unordered_map<uint16_t, ConnectionState*> connectionStates;

    // Chooses and opens the configuration file (main thread, once, after the log sink).
    void initializeAndLoadConfig();

    // Console stand-ins for a user interface (main thread).
    void responseOutputter(const wxString& text);
    int askQuestion(const wxString& question);

    // Declares the option table to the parser and reads the parsed options back.
    void declareOptions(wxCmdLineParser& parser);
    bool readOptions(wxCmdLineParser& parser);

    // The whole start-up; true runs the main loop.
    bool OnInitImpl();

    // True when this user lacks access to the controller's files for this kernel release.
    bool vhciAccessMissing();
    // The controller's sysfs directory on a kernel of this release ("4.13.0-1" ...).
    static wxString vhciDevicePath(const wxString& release);
    // Makes sure the controller's kernel driver is loaded.
    bool preloadClientDriver();

    // Creates and starts the USB device bridge on first need; true when it exists.
    bool startClientDriver();

    // Orderly exit (main thread).
    void handleExitRequest(wxThreadEvent& ev);
    void handleAppExit(wxThreadEvent& ev);
    void handleExitForServiceInstall(wxThreadEvent& ev);
    // The main thread's side of SIGTERM: posts the exit request.
    static void onSigterm(int sig);

    // Runs `fn` with configMutex held; for store operations beyond the ten accessors.
    template <class Fn>
    auto withConfig(Fn fn)
    {
        wxMutexLocker lock(configMutex);
        return fn(config);
    }

    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    wxString debugStartMarker;
    bool autoFindOnStart = false;
    bool deleteConfigOnExit = false;
    Controller* controller = nullptr;
    ConnectionManager* connectionManager = nullptr;
    bool daemonMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    bool traceMsgs = false;
    wxString logTarget;
    wxString configPath;
    wxString language;
    wxString redirectPath;
    ClientDriver* clientDriver = nullptr;
    IPCServer* ipcServer = nullptr;
    CustomLog* logSink = nullptr;
    wxString controlCommand;
    wxAppConsole* app = nullptr;
    wxConfigBase* config = nullptr;

    wxMutex dataMutex;
    wxMutex configMutex;

    // The pid file a daemon wrote ("" when none).
    wxString pidFilePath;

protected:
    // The application's own handlers, bound in start-up order and unbound in the same
    // order at exit.
    void bindHandlers();
    void unbindHandlers();

    // The program's first command-line word (argv[0]).
    wxString programWord() const;

private:
    bool runClientMode();
    bool probeRunningClient();
    bool becomeDaemon();
    void chooseLogSink();
    void initAdminIfSet();
    bool startIPCServer();
    bool exitRequested = false;
};
