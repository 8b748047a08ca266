#include "app/LocalApplication.h"
#include "app/ThreadLog.h"

#include "app/ConfigStore.h"
#include "app/ConfigValueCheck.h"
#include "app/ErrnoText.h"
#include "app/EventBus.h"
#include "app/WholeFile.h"
#include "app/EventIds.h"
#include "app/ExitWatchdog.h"
#include "app/FileCustomLog.h"
#include "app/MemoryCustomLog.h"
#include "app/Platform.h"
#include "app/PosixEventLog.h"
#include "app/StartingParent.h"
#include "app/Product.h"
#include "app/Utf8Text.h"
#include "connection/ConnectionManager.h"
#include "control/ConsoleController.h"
#include "control/IPCClient.h"
#include "control/PosixIPCServer.h"
#include "driver/ClientDriver.h"
#include "driver/ModuleLoader.h"
#include "records/AppExitRequestPayload.h"
#include "records/MessageBoxEvent.h"
#include "resources/Resources.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

namespace {
// The readiness hand-off of a daemon start: what the daemon outputs before it is ready
// goes through the pipe as text, and one last byte says how the start ended.
const char kStartReady = StartingParent::kReady;
const char kStartFailed = StartingParent::kFailed;
// Between tries to open a reply FIFO whose reader has not come yet.
const int kRedirectReaderPollMs = 10;

using Product::kDisplayTitle;
using Product::kVersion;
}

LocalApplication::LocalApplication() = default;

LocalApplication::~LocalApplication()
{
    delete config;
    config = nullptr;
}

// ---- configuration store --------------------------------------------------------

namespace {

// Flushes after a write the store took; false with the reason when the file was not written.
bool flushWritten(wxConfigBase* config, wxString* failure)
{
    if (config->Flush())
        return true;
    if (failure) {
        const ConfigStore* store = dynamic_cast<const ConfigStore*>(config);
        *failure = store ? store->lastFailure() : wxString("Cannot write configuration file");
    }
    return false;
}

// Stores `value` and, when `flush`, writes the file; configMutex held. A value that would
// make a file the next start refuses is not stored (ConfigStore).
template <class T>
bool writeLocked(wxConfigBase* config, const wxString& key, const T& value, bool flush, wxString* failure)
{
    if (!config->Write(key, value)) {
        if (failure) {
            const ConfigStore* store = dynamic_cast<const ConfigStore*>(config);
            *failure = store && !store->writeRefusal().empty() ? store->writeRefusal()
                                                                : wxString::Format("Cannot store %s", key);
        }
        return false;
    }
    return !flush || flushWritten(config, failure);
}

}  // namespace

bool LocalApplication::writeConfigString(const wxString& key, const wxString& value, wxString* failure)
{
    wxMutexLocker lock(configMutex);
    return writeLocked(config, key, value, true, failure);
}

bool LocalApplication::writeConfigBool(const wxString& key, bool value, wxString* failure)
{
    wxMutexLocker lock(configMutex);
    return writeLocked(config, key, value, true, failure);
}

bool LocalApplication::writeConfigLong(const wxString& key, int32_t value, bool flush, wxString* failure)
{
    wxMutexLocker lock(configMutex);
    return writeLocked(config, key, static_cast<long>(value), flush, failure);
}

bool LocalApplication::configWritable(wxString& reason)
{
    wxMutexLocker lock(configMutex);
    const ConfigStore* store = dynamic_cast<const ConfigStore*>(config);
    return !store || store->canWrite(reason);
}

wxString LocalApplication::lockRefusal(const std::vector<SettingChange>& changes)
{
    wxMutexLocker lock(configMutex);
    const ConfigStore* store = dynamic_cast<const ConfigStore*>(config);
    for (const SettingChange& c : changes) {
        const wxString refused = store ? store->lockRefusal(c.key, c.remove ? nullptr : &c.value) : wxString();
        if (!refused.empty())
            return refused;
    }
    return "";
}

bool LocalApplication::settingsAccepted(const std::vector<SettingChange>& changes, wxString& failure)
{
    const wxString refused = lockRefusal(changes);
    if (refused.empty())
        return true;
    failure = refused;
    zkLogWarning("%s", refused);
    return false;
}

bool LocalApplication::storeSettings(const std::vector<SettingChange>& changes, wxString* failure)
{
    wxString why;
    if (!settingsAccepted(changes, why)) {
        if (failure)
            *failure = why;
        return false;
    }
    wxMutexLocker lock(configMutex);
    ConfigStore* store = dynamic_cast<ConfigStore*>(config);
    // The caller acts on none of the list when one change is refused, so none of it may
    // stay in force or reach the file at a later flush.
    std::vector<ConfigStore::Held> earlier;
    for (const SettingChange& c : changes) {
        // A refused write leaves its own key as it was: only the ones before it go back,
        // and a list of one needs nothing kept.
        const bool keep = store && &c != &changes.back();
        ConfigStore::Held before;
        if (keep)
            before = store->held(c.key);
        if (!c.remove && !writeLocked(config, c.key, c.value, false, failure)) {
            if (store)
                store->restore(earlier);
            return false;
        }
        if (c.remove)
            config->DeleteEntry(c.key, true);
        if (keep)
            earlier.push_back(std::move(before));
    }
    // A file that cannot be written is logged by the store; the values stay in force.
    config->Flush();
    return true;
}

bool LocalApplication::readConfigString(const wxString& key, wxString& out)
{
    wxMutexLocker lock(configMutex);
    const bool found = config->Read(key, &out);
    out = Utf8Text::clean(out);
    return found;
}

bool LocalApplication::readConfigStringDefault(const wxString& key, wxString& out, const wxString& def)
{
    wxMutexLocker lock(configMutex);
    const bool found = config->Read(key, &out, def);
    out = Utf8Text::clean(out);
    return found;
}

wxString LocalApplication::getConfigString(const wxString& key, const wxString& def)
{
    wxMutexLocker lock(configMutex);
    return Utf8Text::clean(config->Read(key, def));
}

bool LocalApplication::readConfigLong(const wxString& key, long& out, long def)
{
    wxMutexLocker lock(configMutex);
    return config->Read(key, &out, def);
}

long LocalApplication::getConfigLong(const wxString& key, long def)
{
    wxMutexLocker lock(configMutex);
    return config->ReadLong(key, def);
}

int LocalApplication::getConfigInt(const wxString& key, int def)
{
    wxMutexLocker lock(configMutex);
    long v = def;
    config->Read(key, &v, static_cast<long>(def));
    return static_cast<int>(v);
}

bool LocalApplication::getConfigBool(const wxString& key, bool def)
{
    wxMutexLocker lock(configMutex);
    return config->ReadBool(key, def);
}

bool LocalApplication::initializeAndLoadConfig(wxString* failure)
{
    wxString local, global;
    if (!configPath.empty()) {
        wxFileName fn(configPath);
        fn.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
        configPath = fn.GetFullPath();
        local = configPath;
        zkLogMessage("Using config at %s", configPath);
    } else {
        wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
        beside.SetFullName("zkcl.ini");
        if (beside.FileExists()) {
            configPath = beside.GetFullPath();
            global = configPath;
            // Named after the program, as the framework would name it.
            local = wxFileConfig::GetLocalFileName(wxTheApp ? wxTheApp->GetAppName() : wxString("zkcl"));
            zkLogMessage("Found config in executable path, using %s", configPath);
        } else {
            global = wxFileConfig::GetGlobalFileName("zkcl");
            local = wxFileConfig::GetLocalFileName("zkcl");
            configPath = local;
            zkLogMessage("Using config at %s", configPath);
        }
    }
    // A file that would lose lines, or cannot be read at all, is never opened for writing.
    wxString problem, localText, globalText;
    const bool globalPresent = !global.empty() && wxFileName::Exists(global, wxFILE_EXISTS_ANY);
    if (!ConfigStore::checkFile(local, true, problem, &localText) ||
        (globalPresent && !ConfigStore::checkFile(global, false, problem, &globalText))) {
        if (failure)
            *failure = problem;
        return false;
    }
    // Values the client would ignore or misread: the start goes on, but says why.
    for (const auto& file : {std::make_pair(global, globalText), std::make_pair(local, localText)})
        for (const ConfigValueCheck::Finding& f : ConfigValueCheck::check(file.second))
            startWarning(wxString::Format("Configuration file %s, line %d: the value of %s %s: \"%s\"", file.first,
                                          f.line, f.key, f.problem, f.lineText));
    for (const wxString& warning : ConfigStore::openDirectoryWarnings(local))
        startWarning(warning);
    ConfigStore* store = new ConfigStore(local, localText, global, globalText);
    for (const wxString& warning : store->warnings())
        startWarning(warning);
    wxMutexLocker lock(configMutex);
    delete config;
    config = store;
    return true;
}

// ---- command line ---------------------------------------------------------------

void LocalApplication::declareOptions(wxCmdLineParser& parser)
{
    static const wxCmdLineEntryDesc table[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "r", "redirect",
         "When used with argument t, redirect output to file instead of console", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "m", nullptr, "trace every driver message in the log", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetLogo(wxString::Format("%s %s, USB-over-network client", kDisplayTitle, kVersion));
    parser.SetDesc(table);
    parser.SetSwitchChars("-");
}

bool LocalApplication::readOptions(wxCmdLineParser& parser)
{
    wxString value;
    language.clear();
    if (parser.Found("q", &value))
        language = value;
    language.MakeUpper();

    if (parser.Found("c", &value))
        configPath = value;
    else
        configPath = Platform::get().isAndroid ? wxString("/data/data/zkclient.ini") : wxString();

    clientMode = parser.Found("t", &value);
    controlCommand = clientMode ? value : wxString();
    redirectPath = parser.Found("r", &value) ? value : wxString();
    // Taken from where the command was given: a daemon works from "/".
    if (!redirectPath.empty() && !redirectPath.StartsWith("/")) {
        char cwd[PATH_MAX];
        const int err = getcwd(cwd, sizeof cwd) ? 0 : errno;
        if (err != 0) {
            // Never a file the user did not name, such as one in "/" for a directory removed.
            const wxString named = redirectPath;
            redirectPath.clear();
            return failStart(wxString::Format("The reply file %s is not written: the working directory it is "
                                              "relative to cannot be read, %s",
                                              named, ErrnoText::of(err)));
        }
        redirectPath = wxString(cwd, *wxConvFileName) + "/" + redirectPath;
    }
    adminMode = parser.Found("a");
    preferIPv6 = parser.Found("p");
    if (parser.Found("e"))
        autoFindOnStart = false;
    daemonMode = parser.Found("n");
    logTarget = parser.Found("l", &value) ? value : wxString("OSEventLog");
    traceMsgs = parser.Found("m");
    return true;
}

// ---- console output ---------------------------------------------------------------

void LocalApplication::responseOutputter(const wxString& text)
{
    consoleOutput(text, stdout);
}

void LocalApplication::errorOutputter(const wxString& text)
{
    consoleOutput(text, stderr);
}

void LocalApplication::consoleOutput(const wxString& text, FILE* foreground)
{
    if (!redirectPath.empty()) {
        std::string why;
        size_t written = 0;
        if (writeRedirectFile(text, why, written))
            return;
        // The text still reaches the user, who learns why it is not in the file; unless
        // part of it is there already: a reader must not get it once and a half.
        showText(wxString::Format("The reply file %s is not written: %s", redirectPath, wxString::FromUTF8(why)),
                 stderr);
        if (written > 0)
            return;
    }
    showText(text, foreground);
}

namespace {

// The end a walk reached is a FIFO (one behind a link of the process file system too).
bool endIsFifo(const WholeFile::End& end)
{
    struct stat st;
    return fstatat(end.dir.get(), end.name.c_str(), &st, end.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISFIFO(st.st_mode);
}

}  // namespace

bool LocalApplication::writeRedirectFile(const wxString& text, std::string& why, size_t& written)
{
    // A FIFO's reader may come a moment after this process (a script that starts the call
    // in the background and then reads), so a FIFO without a reader is waited for, as long
    // as a request waits for its turn. Only during start-up, when nothing else waits on
    // this thread: a stop signal ends the wait (at its default while -t runs, it ends the
    // process). Once the main loop runs the file is not waited for.
    const std::string path(redirectPath.utf8_str());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(startedUp ? 0 : IPCClient::turnWaitMs);
    // Walked as the configuration's path is: root never writes through another user's link.
    WholeFile::End end;
    UniqueFd fd;
    uid_t linkOwner = WholeFile::kNoRefusedLink;
    int err;
    for (;;) {
        err = WholeFile::openWalked(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666, fd, end, &linkOwner);
        // A socket gives ENXIO too, and never gets a reader.
        if (err != ENXIO || std::chrono::steady_clock::now() >= deadline || ExitWatchdog::requested() ||
            !endIsFifo(end))
            break;
        poll(nullptr, 0, kRedirectReaderPollMs);
    }
    const std::string bytes = std::string(text.utf8_str()) + "\n";
    written = 0;
    while (err == 0 && written < bytes.size()) {
        // During start-up a reader that has the file open gets the text whole, however long
        // it pauses; only a stop signal ends the wait. Once the main loop runs, a reader
        // that does not read gets what fits.
        size_t now = 0;
        err = WholeFile::writeAll(fd.get(), bytes.substr(written), &now, startedUp ? 0 : kRedirectReaderPollMs);
        written += now;
        if (err == EAGAIN && !startedUp && !ExitWatchdog::requested())
            err = 0;
    }
    if (err != 0)
        why = WholeFile::failureWords(err, end, linkOwner);
    return err == 0;
}

void LocalApplication::showText(const wxString& text, FILE* foreground)
{
    if (daemonMode && readinessFd >= 0) {
        // The parent that started the daemon shows it on its standard error.
        std::string line(text.utf8_str());
        if (line.empty() || line.back() != '\n')
            line += '\n';
        WholeFile::writeAll(readinessFd, line);
        return;
    }
    if (daemonMode) {
        wxScopedCharBuffer utf8 = text.utf8_str();
        fputs(utf8, stderr);
        if (text.empty() || !text.EndsWith("\n"))
            fputc('\n', stderr);
        fflush(stderr);
        return;
    }
    fprintf(foreground, "%s\n", static_cast<const char*>(text.utf8_str()));
    fflush(foreground);
}

void LocalApplication::startWarning(const wxString& text)
{
    zkLogWarning("%s", text);
    std::string line(text.utf8_str());
    line += '\n';
    // A daemon's standard error is gone; its starting process shows what comes through the pipe.
    WholeFile::writeAll(daemonMode && readinessFd >= 0 ? readinessFd : 2, line);
}

int LocalApplication::askQuestion(const wxString& question)
{
    if (ThreadLog::enabled(wxLOG_Message, wxString::FromAscii(wxLOG_COMPONENT)))
        zkLogMessage("%s", question + " -> defaulting to YES");
    return wxYES;
}

wxString LocalApplication::programWord() const
{
    return (app && app->argc > 0) ? wxString(app->argv[0]) : wxString("zkcl");
}

// ---- start-up ----------------------------------------------------------------------

namespace {

// The application's handlers in binding order; the exit unbinds the same list.
const EventBus::Binding<LocalApplication> kBindings[] = {
    {EVT_EXIT_REQUEST, &LocalApplication::handleExitRequest},
    {EVT_APP_EXIT, &LocalApplication::handleAppExit},
    {EVT_TOGGLE_AUTOFIND, &LocalApplication::handleToggleAutofind},
    {EVT_TOGGLE_REVERSE_LOOKUP, &LocalApplication::handleToggleReverseLookup},
    {EVT_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::handleToggleSslReverseLookup},
    {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::handleToggleAutoUseDevicePort},
    {EVT_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::handleToggleAutoUseDevice},
    {EVT_TOGGLE_AUTO_USE_PORT, &LocalApplication::handleToggleAutoUsePort},
    {EVT_TOGGLE_AUTO_USE_SERVER, &LocalApplication::handleToggleAutoUseServer},
    {EVT_TOGGLE_AUTO_USE_ALL, &LocalApplication::handleToggleAutoUseAll},
    {EVT_USE_DEVICE, &LocalApplication::handleUseDevice},
    {EVT_SAVE_DEVICE_PASSWORD, &LocalApplication::handleSaveDevicePassword},
    {EVT_AUTOFIND_OFF, &LocalApplication::handleAutofindOff},
    {EVT_TOGGLE_DEBUG_MODE, &LocalApplication::handleToggleDebugMode},
    {EVT_DEBUG_FINISHED, &LocalApplication::handleDebugFinished},
    {EVT_CONNECTION_STATE, &LocalApplication::handleConnectionState},
    {EVT_DEVICE_INFO, &LocalApplication::handleDeviceInfo},
    {EVT_BIND_ACK, &LocalApplication::handleBindAck},
    {EVT_UNBIND_ACK, &LocalApplication::handleUnbindAck},
    {EVT_AUTO_USE_DEVICE_PORT, &LocalApplication::handleAutoUseDevicePort},
    {EVT_AUTO_USE_PORT, &LocalApplication::handleAutoUsePort},
    {EVT_AUTO_USE_HUB, &LocalApplication::handleAutoUseHub},
    {EVT_AUTO_USE_DEVICE, &LocalApplication::handleAutoUseDevice},
    {EVT_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
    {EVT_CLIENT_COMMAND, &LocalApplication::handleClientCommand},
    {EVT_DEFER_USE, &LocalApplication::handleDeferUse},
    {EVT_IGNORE_DEVICE, &LocalApplication::handleIgnoreDevice},
    {EVT_USER_COMMAND, &LocalApplication::handleUserCommand},
    {EVT_SYNCHRONOUS_GET_PASSWORD, &LocalApplication::handleSynchronousGetPassword},
    {EVT_SET_CLIENT_HOOK, &LocalApplication::handleSetClientHook},
    {EVT_CUSTOM_EVENT, &LocalApplication::handleCustomEvent},
    {EVT_DEVICE_RENAME, &LocalApplication::handleDeviceRename},
    {EVT_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {EVT_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
    {EVT_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal},
    {EVT_POWER_CYCLE_PORT, &LocalApplication::handlePowerCyclePort},
    {EVT_EXIT_FOR_SERVICE_INSTALL, &LocalApplication::handleExitForServiceInstall},
    {EVT_SET_DEVICE_COM_PORT, &LocalApplication::handleSetDeviceComPort},
};

bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory named "vhci_hcd*" in the platform drivers folder (links not followed).
bool vhciDriverPresent()
{
    DIR* d = opendir("/sys/bus/platform/drivers");
    if (!d)
        return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "vhci_hcd", 8) != 0)
            continue;
        std::string path = std::string("/sys/bus/platform/drivers/") + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

void LocalApplication::bindHandlers()
{
    EventBus::bindAll(app, kBindings, this, true);
}

void LocalApplication::unbindHandlers()
{
    EventBus::bindAll(app, kBindings, this, false);
}

wxString LocalApplication::vhciDevicePath(const wxString& release)
{
    long major = 0, minor = 0;
    wxString rest;
    release.BeforeFirst('.', &rest).ToLong(&major);
    wxString minorText;
    for (wxUniChar c : rest) {
        if (c < '0' || c > '9')
            break;
        minorText += c;
    }
    minorText.ToLong(&minor);
    bool newLayout = major > 4 || (major == 4 && minor > 12);
    return newLayout ? "/sys/devices/platform/vhci_hcd.0" : "/sys/devices/platform/vhci_hcd";
}

bool LocalApplication::vhciAccessMissing()
{
    if (!isDirectory("/sys/bus/platform/drivers/vhci_hcd"))
        return true;
    struct utsname u;
    if (uname(&u) != 0)
        return true;
    std::string base = vhciDevicePath(u.release).utf8_string();
    return access((base + "/attach").c_str(), W_OK) != 0 || access((base + "/detach").c_str(), W_OK) != 0 ||
           access((base + "/status").c_str(), R_OK) != 0;
}

bool LocalApplication::preloadClientDriver()
{
    if (vhciDriverPresent())
        return true;
    errno = 0;
    int rc = system("modprobe vhci-hcd");
    if (rc == -1 || errno != 0) {
        int err = errno;
        fprintf(stderr, "Error %d modprobing vhci, %s", err, strerror(err));
    }
    if (vhciDriverPresent())
        return true;

    auto insertPair = [this](const wxString& dir) {
        return ModuleLoader::loadModulePair(dir, this) && vhciDriverPresent();
    };
    if (wxFileExists("usbip-core.ko") && wxFileExists("vhci-hcd.ko"))
        return insertPair("");
    if (wxFileExists("/system/lib/modules/usbip-core.ko") && wxFileExists("/system/lib/modules/vhci-hcd.ko"))
        return insertPair("/system/lib/modules/");
    return false;
}

bool LocalApplication::runClientMode()
{
    wxString reply, error;
    Platform& p = Platform::get();
    if (IPCClient::sendIPCRequest(controlCommand, reply, error)) {
        responseOutputter(reply);
        if (reply.StartsWith("FAILED"))
            p.processExitCode = 1;
        else if (reply.StartsWith("ERROR"))
            p.processExitCode = 2;
    } else {
        responseOutputter(error);
        p.processExitCode = 2;
    }
    return false;
}

// True when another client answered (this start then ends).
bool LocalApplication::probeRunningClient()
{
    wxString reply, error;
    if (!IPCClient::sendIPCRequest("IS SERVICE", reply, error))
        return false;
    if (daemonMode) {
        zkLogError("An instance of %s service is already running!", kDisplayTitle);
        Platform::get().processExitCode = 1;
        return true;
    }
    const bool service = reply == "TRUE";
    if (!service) {
        wxString ignored, ignoredError;
        IPCClient::sendIPCRequest("SHOW", ignored, ignoredError);
    }
    // This start did not start a client: a script must not take it for one, and the user
    // learns where the running one is.
    failStart(wxString::Format("%s is %s, run:\n\n%s -t \"HELP\"\n\non the command line for help.", kDisplayTitle,
                               service ? "currently running as a service" : "already running", programWord()));
    return true;
}

bool LocalApplication::becomeDaemon()
{
    if (vhciAccessMissing() && geteuid() != 0)
        return failStart("Please run with sudo");
    int readiness[2];
    if (pipe2(readiness, O_CLOEXEC) != 0)
        return failStart(wxString::Format("Failed to create daemon (pid), %s", strerror(errno)));
    wxString pidPath;
    if (isDirectory("/var/run"))
        pidPath = wxString::Format("/var/run/%s.pid", wxFileName(programWord()).GetFullName().Left(254));
    // Held back until each side handles them its own way: the parent through its wait,
    // the daemon through the main loop.
    const sigset_t stops = StartingParent::stopSignals();
    sigset_t previousMask;
    sigprocmask(SIG_BLOCK, &stops, &previousMask);
    pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        close(readiness[0]);
        close(readiness[1]);
        return failStart(wxString::Format("Failed to create daemon (pid), %s", strerror(err)));
    }
    if (pid > 0) {
        close(readiness[1]);
        _exit(StartingParent::await(pid, readiness[0], pidPath.utf8_string()));
    }
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    close(readiness[0]);
    readinessFd = readiness[1];
    umask(022);
    if (setsid() < 0)
        return failStart(wxString::Format("Failed to continue daemon execute, %s", strerror(errno)));
    if (chdir("/") != 0)
        return failStart(wxString::Format("Failed to set working path in daemon, %s", strerror(errno)));
    if (!pidPath.empty()) {
        int fd = open(pidPath.utf8_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            fprintf(stderr, "Error %d creating daemon pid file, %s", err, strerror(err));
        } else {
            std::string text = std::to_string(getpid());
            ssize_t n = write(fd, text.data(), text.size());
            if (n != ssize_t(text.size())) {
                int err = errno;
                fprintf(stderr, "Error %d writing daemon pid file, %s", err, strerror(err));
            }
            close(fd);
            pidFilePath = pidPath;
        }
    }
    // Descriptors 0-2 point at /dev/null rather than staying closed, so later files and
    // sockets never take those numbers and stray standard-stream writes land nowhere.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (null > 2)
            close(null);
    }
    return true;
}

bool LocalApplication::chooseLogSink(wxString& failure)
{
    if (logTarget.empty()) {
        logSink = daemonMode ? static_cast<CustomLog*>(new PosixEventLog) : new MemoryCustomLog;
    } else if (logTarget == "OSEventLog") {
        logSink = new PosixEventLog;
    } else {
        FileCustomLog* file = new FileCustomLog(logTarget);
        // A daemon's records would all be lost; a foreground client's would leave the
        // file the user asked for empty.
        if (file->openError()) {
            failure = file->openMessage();
            delete file;
            return false;
        }
        logSink = file;
    }
    delete wxLog::SetActiveTarget(logSink);
    return true;
}

void LocalApplication::initAdminIfSet()
{
    if (!adminMode)
        adminMode = getConfigBool("/General/AdminMode", false);
    if (adminMode)
        zkLogMessage("Administrator mode");
}

bool LocalApplication::startIPCServer(wxString& failure)
{
    ipcServer = new PosixIPCServer(this);
    wxString error;
    if (!ipcServer->start(error)) {
        stopIPCServer();
        // A client nobody can drive or stop through its channel must not run.
        failure = wxString::Format("%s cannot be started: %s", kDisplayTitle, error);
        return false;
    }
    zkLogMessage("IPC available at %s", Platform::get().ipcRequestPath);
    return true;
}

void LocalApplication::stopIPCServer()
{
    if (!ipcServer)
        return;
    ipcServer->stop();
    delete ipcServer;
    ipcServer = nullptr;
}

bool LocalApplication::failStart(const wxString& reason)
{
    Platform::get().processExitCode = 1;
    if (!reason.empty())
        errorOutputter(reason);
    if (!pidFilePath.empty()) {
        unlink(pidFilePath.utf8_str());
        pidFilePath.clear();
    }
    endReadiness(kStartFailed);
    return false;
}

void LocalApplication::endReadiness(char status)
{
    if (readinessFd < 0)
        return;
    WholeFile::writeAll(readinessFd, std::string(1, status));
    close(readinessFd);
    readinessFd = -1;
}

bool LocalApplication::OnInitImpl()
{
    Platform& p = Platform::get();
    if (!app->wxAppConsole::OnInit())
        return false;
    // A `-t` call or a probe that ends the start stops at once on SIGTERM or Ctrl-C,
    // whatever it waits on: the framework's handler would only note the signal for a main
    // loop that does not run yet.
    signal(SIGTERM, SIG_DFL);
    if (clientMode)
        return runClientMode();
    if (probeRunningClient())
        return false;
    // A hang-up or Ctrl-C ends the client in order, like SIGTERM.
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        app->SetSignalHandler(sig, &LocalApplication::onSigterm);
    // The exit's bound counts from the signal, however long the main loop takes to see it.
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ExitWatchdog::noteOnSignal(sig);
    if (daemonMode && !becomeDaemon())
        return false;

    bindHandlers();
    wxString failure;
    if (!chooseLogSink(failure))
        return failStart(failure);
    zkLogMessage("%s %s starting (Compiled: %s %s)", kDisplayTitle, kVersion, __DATE__, __TIME__);
    if (p.isAndroid)
        zkLogMessage("Android detected");
    else
        zkLogMessage("Client OS is %s", wxGetOsDescription());

    if (!initializeAndLoadConfig(&failure)) {
        zkLogError("%s", failure);
        return failStart(failure);
    }
    Resources::setCurrentLanguage(!language.empty() ? language : getConfigString("/General/Language", "EN-US"));
    if (!autoFindOnStart)
        writeConfigBool("/General/AutoFind", false);
    initAdminIfSet();

    bool access = true;
    if (vhciAccessMissing() && geteuid() != 0) {
        errorOutputter("Please run with sudo");
        access = false;
    }
    if (!preloadClientDriver()) {
        const wxString reason = "Error preloading client driver, vhci_hcd is not loaded and cannot be loaded";
        zkLogError("%s", reason);
        return failStart(reason);
    }
    if (!access)
        return failStart("");
    qualifyByName = getConfigBool("/General/QualifyByName", true);
    qualifyByInterface = getConfigBool("/General/QualifyByInterface", false);

    if (!startIPCServer(failure))
        return failStart(failure);
    controller = new ConsoleController(logTarget, this, adminMode);
    connectionManager = new ConnectionManager(this, &clientDriver);
    if (!connectionManager->startFailure().empty()) {
        failure = wxString::Format("%s cannot be started: %s", kDisplayTitle, connectionManager->startFailure());
        delete connectionManager;
        connectionManager = nullptr;
        delete controller;
        controller = nullptr;
        stopIPCServer();
        return failStart(failure);
    }
    if (daemonMode)
        zkLogMessage("%s is running as a service", kDisplayTitle);
    controller->start();
    // Waiting from now on, so that an exit request finds its countdown running.
    ExitWatchdog::prepare(ExitWatchdog::kLimit, exitWatchdogTarget());
    endReadiness(kStartReady);
    startedUp = true;
    return true;
}

bool LocalApplication::startClientDriver()
{
    // createAndStart publishes the bridge (or null) itself.
    return ClientDriver::createAndStart(this) != nullptr;
}

// ---- orderly exit --------------------------------------------------------------------

void LocalApplication::onSigterm(int sig)
{
    // Runs on the main thread: the framework's signal support only sets a flag in the
    // real handler and calls this from its loop.
    const char* name = sig == SIGHUP ? "SIGHUP" : sig == SIGINT ? "SIGINT" : "SIGTERM";
    syslog(LOG_INFO, "Caught %s, shutting down client", name);
    AppExitRequestPayload request;
    request.confirmIfInUse = false;
    EventBus::postPayload(EVT_EXIT_REQUEST, request);
}

void LocalApplication::handleExitRequest(wxThreadEvent& ev)
{
    AppExitRequestPayload request;
    if (!EventBus::payload(ev, request))
        return;
    // A second request while the chain runs would start the chain twice.
    if (exitRequested)
        return;
    exitRequested = true;
    armExitWatchdog();
    // A running hook is ended and queued ones dropped: the exit never waits for a hook.
    ExitWatchdog::reached("ending the client hooks");
    if (clientHooks)
        clientHooks->stop();
    if (clientDriver.current())
        EventBus::post(EVT_DRIVER_SHUTDOWN);
    else if (connectionManager)
        EventBus::post(EVT_SHUTDOWN_CONNECTIONS);
    else
        EventBus::post(EVT_APP_EXIT);
}

ExitWatchdog::Target LocalApplication::exitWatchdogTarget() const
{
    ExitWatchdog::Target target;
    const bool systemLog = logTarget == "OSEventLog" || (logTarget.empty() && daemonMode);
    if (!logTarget.empty() && !systemLog)
        target.logFile = logTarget.utf8_string();
    target.systemLog = systemLog;
    target.pidFile = pidFilePath.utf8_string();
    return target;
}

void LocalApplication::armExitWatchdog()
{
    ExitWatchdog::arm(ExitWatchdog::kLimit, exitWatchdogTarget());
}

void LocalApplication::handleExitForServiceInstall(wxThreadEvent&)
{
    ClientDriver* driver = clientDriver.current();
    if (driver && driver->devicesInUseCount() > 0) {
        EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                              MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"),
                                              MessageBoxEvent::kStyleError));
        return;
    }
    AppExitRequestPayload request;
    request.confirmIfInUse = false;
    EventBus::postPayload(EVT_EXIT_REQUEST, request);
}

void LocalApplication::handleAppExit(wxThreadEvent&)
{
    unbindHandlers();
    ExitWatchdog::reached("stopping the command channel");
    stopIPCServer();
    delete controller;
    controller = nullptr;
    ExitWatchdog::reached("deleting the device bridge");
    if (clientHooks)
        clientHooks->stop();  // no continuation may reach the bridge once it is gone
    delete clientDriver.current();
    clientDriver.publish(nullptr);
    ExitWatchdog::reached("deleting the connection manager");
    delete connectionManager;
    connectionManager = nullptr;
    ExitWatchdog::reached("writing the configuration");
    {
        wxMutexLocker lock(configMutex);
        if (config)
            config->Flush();
    }
    if (daemonMode)
        app->ExitMainLoop();
    {
        wxMutexLocker lock(configMutex);
        if (config && deleteConfigOnExit)
            config->DeleteAll();
        delete config;
        config = nullptr;
    }
    // Records buffered from worker threads reach the sink before the process ends.
    wxLog::FlushActive();
    ExitWatchdog::reached("ending the process");
    if (!daemonMode)
        exit(0);
    if (!pidFilePath.empty() && unlink(pidFilePath.utf8_str()) != 0 && errno != ENOENT) {
        int err = errno;
        fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", err, strerror(err));
    }
}
