// LocalApplication: the application's own state and behaviour beside the framework's
// console application object (ConsoleApplication derives from both).
//
// Threads: start-up, every handler and the exit run on the main thread. The
// configuration accessors may be called from any thread; each holds `configMutex`, the
// innermost lock of the system, for its whole duration. `dataMutex` guards the device
// lists, `presavedPasswordSent`, `passwordStore` (with `presavedKept`), `usesUnderWay`,
// `usesStopped` and `connectionStates` (lock order: dataMutex, then the connection
// manager's mutex, then a connection's own locks; configMutex last; the hook runner's own
// mutex is never held while dataMutex is taken). The hook runner's thread takes
// dataMutex only to mark a use's bind as sent.
#pragma once

#include "app/Application.h"
#include "app/ExitWatchdog.h"
#include "app/PeerLog.h"
#include "connection/NoticeLimiter.h"
#include "deviceuse/ClientHookRunner.h"
#include "deviceuse/ConnectionState.h"
#include "deviceuse/DevicePasswordStore.h"
#include "driver/ClientDriverSlot.h"
#include "records/QualifiedAddressPayload.h"

#include <wx/config.h>
#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class wxAppConsole;
class wxCmdLineParser;
class Controller;
class ConnectionManager;
class IPCServer;
class CustomLog;
class BindAckEvent;
class ConnectionState;
class ToggleAutoUsePayload;

class LocalApplication : public Application {
public:
    LocalApplication();
    ~LocalApplication() override;

    // ---- Configuration store: every subsystem (any thread; each under configMutex) ----
    // The writes return false when the store refuses the value or the file cannot be
    // written (the value then stays in force for this run); `failure` receives the reason.
    virtual bool writeConfigString(const wxString& key, const wxString& value, wxString* failure = nullptr);
    virtual bool writeConfigBool(const wxString& key, bool value, wxString* failure = nullptr);
    virtual bool writeConfigLong(const wxString& key, int32_t value, bool flush, wxString* failure = nullptr);
    virtual bool readConfigString(const wxString& key, wxString& out);
    virtual bool readConfigStringDefault(const wxString& key, wxString& out, const wxString& def);
    virtual wxString getConfigString(const wxString& key, const wxString& def);
    virtual bool readConfigLong(const wxString& key, long& out, long def);
    virtual long getConfigLong(const wxString& key, long def);
    virtual int getConfigInt(const wxString& key, int def);
    virtual bool getConfigBool(const wxString& key, bool def);

    // True when a setting stored now could reach the file; else false with the reason.
    // For commands whose setting is stored later by another handler.
    bool configWritable(wxString& reason);

    // A setting that a command or handler is about to store: `value` at `key`, or the
    // key deleted (`remove`).
    struct SettingChange {
        wxString key;
        wxString value;
        bool remove = false;
    };
    // Why the store would refuse one of `changes` (a key the global file locks with '!'
    // to another value), as CONFIG_WRITE_* words it ("Cannot store KEY: attempt to change
    // immutable key ..."); "" when it takes them all. Logs and writes nothing. Any thread.
    wxString lockRefusal(const std::vector<SettingChange>& changes);
    // The one check before a change of settings is acted on: false, with lockRefusal's
    // reason (logged as the store logs it), when the store would refuse one of `changes`.
    // A file that cannot be written refuses nothing. Writes nothing. Any thread.
    bool settingsAccepted(const std::vector<SettingChange>& changes, wxString& failure);
    // Stores every one of `changes`, in order, and writes the file; false with the reason
    // only when the store refuses one, and then none is stored (settingsAccepted first; a
    // change the limits refuse puts back the ones before it, ConfigStore::restore). A file
    // that cannot be written is logged by the store and the values stay in force for the
    // run: true.
    bool storeSettings(const std::vector<SettingChange>& changes, wxString* failure = nullptr);

    // Runs `fn` with configMutex held; for store operations beyond the ten accessors.
    template <class Fn>
    auto withConfig(Fn fn)
    {
        wxMutexLocker lock(configMutex);
        return fn(config);
    }

    // ---- Start-up and exit: the console application object (main thread; app/LocalApplication.cpp) ----
    // Chooses, checks and opens the configuration file (main thread, once, after the log
    // sink). False, with the reason in `failure`, when a file cannot be used as it is.
    bool initializeAndLoadConfig(wxString* failure = nullptr);

    // Declares the option table to the parser and reads the parsed options back: false,
    // the start failed with the reason (failStart), when a relative -r path has no working
    // directory to be taken from.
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
    // The main thread's side of SIGTERM, SIGHUP and SIGINT: posts the exit request.
    static void onSigterm(int sig);

    // ---- Console stand-ins for a user interface: the bridge, the module loader, debug mode (main thread) ----
    // A reply (the `-t` client's answer) for this process's user: standard output.
    void responseOutputter(const wxString& text);
    // A failure or notice for this process's user (start-up failures, a missing driver):
    // standard error, or the starting parent of a daemon.
    void errorOutputter(const wxString& text);
    int askQuestion(const wxString& question);

    // ---- Reports for the command channel, IPCServer (deviceuse/LocalApplicationReports.cpp) ----
    // Details of a connection held by the connection manager ("" when it has none; bodies in
    // deviceuse/LocalApplicationDeviceUse.cpp).
    virtual wxString getConnectionIPAsString(uint16_t connectionId);
    virtual wxString getSSLPeerInfoString(uint16_t connectionId);

    // Reports of servers and devices (main thread, under dataMutex).
    wxString getDeviceListText();
    wxString getClientStateXml();

    // ---- Device use (main thread; bodies in deviceuse/LocalApplicationDeviceUse.cpp) ----
    void handleUseDevice(wxThreadEvent& ev);
    // The next use of this device (EVT_USE_DEVICE) sends `password` in its one bind
    // instead of a plain bind. Takes dataMutex.
    void setUsePassword(uint32_t address, uint16_t connectionId, const wxString& password);
    void handleConnectionState(wxThreadEvent& ev);
    void handleDeviceInfo(wxThreadEvent& ev);
    void handleBindAck(wxThreadEvent& ev);
    void handleUnbindAck(wxThreadEvent& ev);
    void handleStopUsingDevice(wxThreadEvent& ev);
    void handleDeferUse(wxThreadEvent& ev);
    void handleStopUsingAll(wxThreadEvent& ev);
    void handleStopUsingAllLocal(wxThreadEvent& ev);
    // Ends this client's uses of the device that only wait: its deferred uses go, and a
    // deferral that answers a bind still on its way is not kept. True when a deferred use
    // went. dataMutex held (main thread).
    bool endWaitingUsesLocked(uint32_t address, uint16_t connectionId);
    // The console's answer to a worker's password question (body in connection/LocalApplicationTls.cpp).
    void handleSynchronousGetPassword(wxThreadEvent& ev);
    void handleBindAckSucceeded(const BindAckEvent& ack);
    void handleBindAckFailed(const BindAckEvent& ack);
    // The server part of rule, hook and password keys (server texts encoded).
    wxString qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName);
    // Takes dataMutex; never call it with dataMutex held.
    wxString getPresavedPassword(uint32_t address, uint16_t connectionId);
    // Body of a detached thread: sleeps, then posts EVT_USE_DEVICE for the device.
    static void delayedUseThreadRoutine(uint32_t address, uint16_t connectionId, int seconds);

    // ---- Auto-use rules (main thread; deviceuse/LocalApplicationDeviceUse.cpp) ----
    void handleToggleAutoUseDevicePort(wxThreadEvent& ev);
    void handleToggleAutoUseDevice(wxThreadEvent& ev);
    void handleToggleAutoUsePort(wxThreadEvent& ev);
    void handleToggleAutoUseServer(wxThreadEvent& ev);
    void handleToggleAutoUseAll(wxThreadEvent& ev);
    void handleAutoUseDevicePort(wxThreadEvent& ev);
    void handleAutoUseDevice(wxThreadEvent& ev);
    void handleAutoUsePort(wxThreadEvent& ev);
    void handleAutoUseHub(wxThreadEvent& ev);
    // "1" becomes "0", anything else (absent included) "1": the value a toggle of `key`
    // stores.
    wxString toggledConfigValue(const wxString& key);
    // Takes dataMutex; posts `eventId` with the listed device's ToggleAutoUsePayload.
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId);
    // The toggle payload of the listed device, or of the first server named `name` (ids,
    // address and state 0); false when there is none. Take dataMutex.
    bool deviceTogglePayload(uint32_t address, uint16_t connectionId, ToggleAutoUsePayload& p);
    bool serverTogglePayload(const wxString& name, ToggleAutoUsePayload& p);

    // ---- What commands and handlers store before they act (each checked with
    // settingsAccepted first, and nothing acts when it refuses; main thread) ----
    // The toggle of the rule `level` (DeviceUseKeys::RuleLevel) for the device or server
    // of `p`: its own key flipped first; for a device level the other two "0" after it.
    std::vector<SettingChange> autoUseToggleChanges(int level, const ToggleAutoUsePayload& p);
    // AUTO USE CLEAR ALL: every rule the user's file holds deleted; a rule the global file
    // locks on is one too (which the store refuses).
    std::vector<SettingChange> clearAutoUseChanges();
    // The stop of a device bound to this client: each of its rules that is on, "0" (so
    // none takes it straight back). dataMutex held.
    std::vector<SettingChange> stopUsingChangesLocked(uint32_t address, uint16_t connectionId);
    // A CUSTOM EVENT text that defines a client hook for the listed device: the hook's key
    // set, or deleted ("REMOVE"); none for any other text. Takes dataMutex.
    std::vector<SettingChange> customEventChanges(uint32_t address, uint16_t connectionId, const wxString& text);
    // A hook definition "name=value" as its change; false for a text without "=".
    static bool hookChange(const wxString& definition, SettingChange& change);

    // ---- Passwords, hooks and custom events (main thread; deviceuse/LocalApplicationDeviceUse.cpp) ----
    void handleSaveDevicePassword(wxThreadEvent& ev);
    void handleSetClientHook(wxThreadEvent& ev);
    void handleCustomEvent(wxThreadEvent& ev);
    // The store with the earlier "/General/PresavedPasswords" taken over; dataMutex held.
    DevicePasswordStore& passwordStoreLocked();

    // ---- Debug mode, port power, settings (deviceuse/LocalApplicationSettings.cpp) ----
    void handleToggleDebugMode(wxThreadEvent& ev);
    void handleDebugFinished(wxThreadEvent& ev);
    void handlePowerCyclePort(wxThreadEvent& ev);
    static void delayedPowerOnThreadRoutine(uint32_t address, uint16_t connectionId);
    void handleAutofindOff(wxThreadEvent& ev);
    void handleToggleAutofind(wxThreadEvent& ev);
    void handleToggleReverseLookup(wxThreadEvent& ev);
    void handleToggleSslReverseLookup(wxThreadEvent& ev);
    // The discovery switches of AUTOFIND (both multicast searches, "/General/AutoFind"),
    // REVERSE ("/General/ReverseLookup") and SSLREVERSE ("/General/SSLReverseLookup").
    enum class LookupSwitch { AutoFind, Reverse, SslReverse };
    // True while the switch's services run (LookupService::isOn); before the manager
    // exists, what the setting reads (the manager starts them from it). Main thread.
    bool lookupOn(LookupSwitch which);
    // Switches the services on or off at once and stores `on` in the setting. Nothing
    // acts when the store refuses the setting (settingsAccepted): false with its reason.
    // ON starts a service that is not running whatever the setting reads; false, the
    // setting as it was, when it could not be started. A setting the file cannot take is
    // in force for the run all the same (storeSettings). Main thread.
    bool switchLookup(LookupSwitch which, bool on, wxString* failure = nullptr);
    void handleDeviceRename(wxThreadEvent& ev);
    void handleSetDeviceComPort(wxThreadEvent& ev);
    void handleIgnoreDevice(wxThreadEvent& ev);
    void handleClearAutoUse(wxThreadEvent& ev);
    void handleClientCommand(wxThreadEvent& ev);
    void handleUserCommand(wxThreadEvent& ev);
    // Connections the manager holds, whatever their state (0 without a manager).
    virtual size_t managedConnectionCount();
    // Where debug mode reads the system log and writes its extract.
    std::string debugSystemLogPath = "/var/log/syslog";
    std::string debugExtractPath = "/tmp/quillfathom_driver.log";
    bool debugMode = false;
    wxString debugStartMarker;

    // ---- Device-use state: the server table and per-connection lists; dataMutex guards them ----
    struct DevicePassword {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        wxString password;
    };
    std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>> connectionStates;
    std::list<QualifiedAddressPayload> pendingUses;
    std::list<QualifiedAddressPayload> kickedOffDevices;
    std::list<DevicePassword> devicePasswords;
    std::list<DevicePassword> usePasswords;  // for the next use of each device (setUsePassword)
    std::set<uint64_t> presavedPasswordSent;  // device keys: connection id << 32 | address
    // Uses started here and not yet answered: device key to the time the bind went out, or
    // UseRequestPolicy::kHooksRunning. The hook runner's thread sets that time, under
    // dataMutex; so a use is handed to the runner, and the runner stopped, without it.
    std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> usesUnderWay;
    // Uses stopped while their bind was on its way (device keys): the server's "wait" for
    // one of them is not kept. Gone with the bind's answer, a new request for the device,
    // or its connection.
    std::set<uint64_t> usesStopped;
    // Runs the client hooks off the main thread; stopped at the exit request.
    std::unique_ptr<ClientHookRunner> clientHooks = std::make_unique<ClientHookRunner>();
    // Lines about use requests and hooks that a server can cause: bounded (main thread).
    NoticeLimiter useRequestLog;
    std::unique_ptr<DevicePasswordStore> passwordStore =
        std::make_unique<DevicePasswordStore>(DevicePasswordStore::userStorePath());
    // "/General/PresavedPasswords" was kept at a take-over (the store not written), with
    // the text it had then; dataMutex guards both.
    bool presavedKept = false;
    wxString presavedKeptText;
    // The lines that servers' answers and device reports can repeat at will (main thread).
    PeerLog peerLog;
    // The lines that peers on the reverse listeners can repeat by connecting (connects,
    // TLS set-ups, ends, losses): any thread; the listener threads log what is due.
    PeerLog reversePeerLog;
    // Whether rule, hook and password keys name a server by name (else serial) and interface.
    bool qualifyByName = false;
    bool qualifyByInterface = false;

    // ---- Command-line options: set at start-up; read by discovery, the bridge and the command channel ----
    bool autoFindOnStart = false;
    bool deleteConfigOnExit = false;
    bool daemonMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    // -m and "USER,traceMsgs=on/off" (main thread); read by every transfer thread.
    std::atomic<bool> traceMsgs{false};
    wxString logTarget;
    wxString configPath;
    wxString language;
    wxString redirectPath;
    wxString controlCommand;
    // `-t` was given, even with an empty command: this process is only a client.
    bool clientMode = false;
    // The start-up has ended and the main loop runs (main thread).
    bool startedUp = false;

    // ---- The parts the application owns: created at start-up, deleted at exit (main thread) ----
    Controller* controller = nullptr;
    ConnectionManager* connectionManager = nullptr;
    ClientDriverSlot clientDriver;
    IPCServer* ipcServer = nullptr;
    CustomLog* logSink = nullptr;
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
    // False with the reason in `failure` when the log file cannot be opened.
    bool chooseLogSink(wxString& failure);
    // Both outputters: the redirect file (`-r`, with or without `-t`), else (and with the
    // reason when that file is not written) showText.
    void consoleOutput(const wxString& text, FILE* foreground);
    // Replaces the content of the `-r` file with `text` and a newline; false with the
    // reason in words, `written` the bytes that went in before the failure. Before the
    // main loop runs, a FIFO without a reader is waited for up to IPCClient::turnWaitMs,
    // and a reader that has it open gets the text whole (a stop signal ends both waits).
    bool writeRedirectFile(const wxString& text, std::string& why, size_t& written);
    // The starting parent of a daemon, else the daemon's standard error, else
    // `foreground` (stdout or stderr).
    void showText(const wxString& text, FILE* foreground);
    void initAdminIfSet();
    // False with the reason in `failure` when the start must end.
    bool startIPCServer(wxString& failure);
    // Stops and deletes the command channel, if any.
    void stopIPCServer();
    // The one way a start fails: the reason reaches the user (through the starting
    // parent of a daemon), a daemon's pid file goes, the status becomes 1; returns false.
    bool failStart(const wxString& reason);
    // A start-up warning: logged, and on standard error (through the starting parent of
    // a daemon).
    void startWarning(const wxString& text);
    // Ends a daemon's readiness hand-off with `status` (ready or failed); once only.
    void endReadiness(char status);
    bool exitRequested = false;
    // Bounds the exit from here on; a forced end's record goes where the log goes.
    void armExitWatchdog();
    // Where a forced end's record goes.
    ExitWatchdog::Target exitWatchdogTarget() const;
    // A starting daemon's end of the readiness pipe; -1 once the hand-off has ended.
    int readinessFd = -1;
};
