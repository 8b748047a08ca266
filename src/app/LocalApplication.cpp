#include "app/LocalApplication.h"

#include "app/Platform.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <cstdio>

namespace {
const char* const kDisplayTitle = "Harrowmere";
const char* const kVersion = "5.5.3";
}

LocalApplication::LocalApplication() = default;

LocalApplication::~LocalApplication()
{
    delete config;
    config = nullptr;
}

// ---- configuration store --------------------------------------------------------

bool LocalApplication::writeConfigString(const wxString& key, const wxString& value)
{
    wxMutexLocker lock(configMutex);
    bool ok = config->Write(key, value);
    if (ok)
        config->Flush();
    return ok;
}

bool LocalApplication::writeConfigBool(const wxString& key, bool value)
{
    wxMutexLocker lock(configMutex);
    bool ok = config->Write(key, value);
    if (ok)
        config->Flush();
    return ok;
}

bool LocalApplication::writeConfigLong(const wxString& key, int32_t value, bool flush)
{
    wxMutexLocker lock(configMutex);
    bool ok = config->Write(key, static_cast<long>(value));
    if (ok && flush)
        config->Flush();
    return ok;
}

bool LocalApplication::readConfigString(const wxString& key, wxString& out)
{
    wxMutexLocker lock(configMutex);
    return config->Read(key, &out);
}

bool LocalApplication::readConfigStringDefault(const wxString& key, wxString& out, const wxString& def)
{
    wxMutexLocker lock(configMutex);
    return config->Read(key, &out, def);
}

wxString LocalApplication::getConfigString(const wxString& key, const wxString& def)
{
    wxMutexLocker lock(configMutex);
    return config->Read(key, def);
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

void LocalApplication::initializeAndLoadConfig()
{
    wxFileConfig* store = nullptr;
    if (!configPath.empty()) {
        wxFileName fn(configPath);
        fn.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
        configPath = fn.GetFullPath();
        store = new wxFileConfig(wxEmptyString, wxEmptyString, configPath, wxEmptyString,
                                 wxCONFIG_USE_LOCAL_FILE);
        wxLogMessage("Using config at %s", configPath);
    } else {
        wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
        beside.SetFullName("zkcl.ini");
        if (beside.FileExists()) {
            configPath = beside.GetFullPath();
            store = new wxFileConfig(wxEmptyString, wxEmptyString, wxEmptyString, configPath,
                                     wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
            wxLogMessage("Found config in executable path, using %s", configPath);
        } else {
            store = new wxFileConfig("zkcl", wxEmptyString, wxEmptyString, wxEmptyString,
                                     wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
            configPath = wxFileConfig::GetLocalFileName("zkcl");
            wxLogMessage("Using config at %s", configPath);
        }
    }
    wxMutexLocker lock(configMutex);
    delete config;
    config = store;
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
        {wxCMD_LINE_SWITCH, "m", nullptr, "", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetLogo(wxString::Format("%s %s, %s", kDisplayTitle, kVersion, kDisplayTitle));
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

    controlCommand = parser.Found("t", &value) ? value : wxString();
    redirectPath = parser.Found("r", &value) ? value : wxString();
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
    if (!redirectPath.empty()) {
        FILE* f = fopen(redirectPath.utf8_str(), "w");
        if (!f) {
            wxLogMessage("%s", text);
            return;
        }
        fprintf(f, "%s\n", static_cast<const char*>(text.utf8_str()));
        fclose(f);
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
    fprintf(stdout, "%s\n", static_cast<const char*>(text.utf8_str()));
    fflush(stdout);
}

int LocalApplication::askQuestion(const wxString& question)
{
    if (wxLog::IsLevelEnabled(wxLOG_Message, wxString::FromAscii(wxLOG_COMPONENT)))
        wxLogMessage("%s", question + " -> defaulting to YES");
    return wxYES;
}

wxString LocalApplication::programWord() const
{
    return (app && app->argc > 0) ? wxString(app->argv[0]) : wxString("zkcl");
}

// ---- start-up ----------------------------------------------------------------------

void LocalApplication::bindHandlers() {}
void LocalApplication::unbindHandlers() {}

bool LocalApplication::OnInitImpl()
{
    if (!app->wxAppConsole::OnInit())
        return false;
    return true;
}
