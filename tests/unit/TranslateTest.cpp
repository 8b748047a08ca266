// Translation through the embedded language table, and the shape of that table.
#include "resources/Resources.h"

#include <gtest/gtest.h>
#include <wx/arrstr.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Restores the process-wide language code after each test.
class TranslateTest : public ::testing::Test {
protected:
    // Saves the language code before each test, so that tests which switch language, including to
    // unknown codes and the empty code, leave the next test on the language it started with.
    void SetUp() override { saved = Resources::currentLanguage(); }
    // Puts the saved code back even when an expectation failed partway through a loop, because
    // gtest runs TearDown after the test body whatever its outcome.
    void TearDown() override { Resources::setCurrentLanguage(saved); }
    wxString saved;
};

// translate() on a UTF-8 key, with the result as UTF-8 so failures print readably.
std::string tr(const char* key)
{
    // Converts both ways through UTF-8. The key is decoded into a wxString, and the result is
    // encoded back so EXPECT_EQ compares std::string bytes. This keeps texts like the Chinese
    // full-width parentheses comparable with the UTF-8 literals in the cases.
    return std::string(translate(wxString::FromUTF8(key)).utf8_str());
}

// Converts a wxString to UTF-8 bytes so it can be compared with the narrow literals in kCodes and
// kKeys and printed readably in failure messages.
std::string utf8(const wxString& s)
{
    return std::string(s.utf8_str());
}

// One row of the lookup cases: the language code set before the call, the key passed to
// translate(), and the text expected back.
struct TranslateCase {
    const char* code;
    const char* key;
    const char* expected; // UTF-8
};

// Each row sets a language and checks one lookup. An unknown key, the empty key, a table text used
// as a key and an unknown code all come back unchanged. The empty code gives the English texts.
TEST_F(TranslateTest, LooksUpKeysInTheCurrentLanguage)
{
    const TranslateCase cases[] = {
        {"EN-US", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        // A key never matches a longer key that begins with it, either way round.
        {"EN-US", "AUTO_USE_OFF_FOR_HUB", "(Auto-Use now off for this hub)"},
        {"EN-US", "AUTO_USE", "AUTO_USE"},
        {"EN-US", "ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"EN-US", "QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"EN-US", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        {"EN-US", "", ""},
        // A text of the table is not a key.
        {"EN-US", "Auto-Use All Devices", "Auto-Use All Devices"},
        {"XX-YY", "AUTO_USE_OFF", "AUTO_USE_OFF"},
        {"", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        {"", "GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
        {"ZH-CN", "AUTO_USE_OFF", "（已关闭全部自动使用）"},
        // ZH-CN lacks this key, so the search runs on into the next section.
        {"ZH-CN", "INSTALL_SERVICE_BUSY_USING_MSG",
         "Vous devez cesser d'utiliser tous les périphériques USB avant d'installer le client en tant que service"},
        {"FR-FR", "AUTO_USE_OFF", "(Utilisation automatique de tout désactivée)"},
        {"RU-RU", "ERROR_USING_DEVICE", "При использовании этого устройства произошла ошибка.\n%s"},
        // A line with blanks between the tabs and the equals sign.
        {"DE-DE", "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG",
         "Bitte wählen Sie einen Eintrag in der Liste aus, bevor Sie auf Entfernen klicken."},
        {"IT-IT", "YES_BUTTON_LABEL", "Sì"},
        // The last line of the table.
        {"ES-AR", "IMAGE_FORMAT_LABEL", "Formato de imagen:"},
        // A key only earlier sections hold is not found from a later one.
        {"ES-AR", "NO_SUCH_KEY", "NO_SUCH_KEY"},
    };
    // The rows run in order with no reset between them, so each row sets its own code rather than
    // relying on the row before.
    for (const TranslateCase& c : cases) {
        Resources::setCurrentLanguage(c.code);
        // Streaming the code and key identifies the failing row, since every failure in the loop
        // otherwise reports the same line.
        EXPECT_EQ(tr(c.key), c.expected)
            << "code " << c.code << ", key " << c.key;
    }
}

// The texts the program itself shows, word for word.
TEST_F(TranslateTest, EnglishTextsOfTheProgramsOwnMessages)
{
    // Pairs of a key and its exact English text. The texts keep their %s placeholders and embedded
    // newlines, so changing either in the table fails here.
    const std::pair<const char*, const char*> texts[] = {
        {"PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for hubs...)"},
        {"GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
        {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"INSTALL_SERVICE_BUSY_USING_MSG",
         "You must stop using all USB devices before installing the client as a service"},
        {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"NOT_AUTHORIZED", "You are not authorized to access this device."},
        {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
         "Note, you are auto-using hub '%s' but you are not authorized to use attached device '%s'"},
        {"AUTO_USE_OFF_FOR_DEVICE_PORT", "(Auto-Use now off for this device/port)"},
        {"AUTO_USE_OFF_FOR_DEVICE", "(Auto-Use now off for this device)"},
        {"AUTO_USE_OFF_FOR_PORT", "(Auto-Use now off for this port)"},
        {"AUTO_USE_OFF_FOR_HUB", "(Auto-Use now off for this hub)"},
        {"AUTO_USE_OFF", "(Auto-Use all is now off)"},
    };
    // Set once for the whole list, since every pair is English.
    Resources::setCurrentLanguage("EN-US");
    for (const auto& t : texts)
        EXPECT_EQ(tr(t.first), t.second) << t.first;
}

// Four threads each make 500 lookups in one language and count any result that differs from the
// one taken on the main thread. The atomic counter lets them all increment without a data race.
TEST_F(TranslateTest, SameAnswerFromManyThreads)
{
    Resources::setCurrentLanguage("RU-RU");
    const wxString expected = translate("NOT_AUTHORIZED");
    // Makes sure the key really is translated in RU-RU. Otherwise every thread would match the
    // untranslated key and the test would pass without checking anything.
    ASSERT_NE(expected, "NOT_AUTHORIZED");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // 4 threads × 500 calls give 2000 lookups, and every one must equal expected for wrong
            // to stay 0.
            for (int i = 0; i < 500; ++i)
                if (translate("NOT_AUTHORIZED") != expected)
                    ++wrong;
        });
    // Joins every thread before reading wrong, so all increments have finished.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// getResource looks resources up by exact name. "language.txt" returns the same text as
// languageTable(). "UserInterface.xrc", an unknown name, the empty name and the name in capitals
// all return empty.
TEST(ResourcesTest, GetResourceByName)
{
    const wxString table = Resources::getResource("language.txt");
    // The table opens with the EN-US code on a line of its own.
    EXPECT_EQ(utf8(table.BeforeFirst('\n')), "EN-US");
    EXPECT_TRUE(table == Resources::languageTable());
    EXPECT_TRUE(Resources::getResource("UserInterface.xrc").empty());
    EXPECT_TRUE(Resources::getResource("nothing.txt").empty());
    EXPECT_TRUE(Resources::getResource("").empty());
    EXPECT_TRUE(Resources::getResource("LANGUAGE.TXT").empty());
}

// Every key the table must define, in table order.
const char* const kKeys[] = {
    "AUTO_FIND_HUBS_MENU_ITEM", "SPECIFY_HUBS_MENU_ITEM", "AUTOUSE_ALL_DEVICES_MENU_ITEM",
    "START_MINIMIZED_MENU_ITEM", "ALWAYS_ON_TOP_MENU_ITEM", "SYSTEM_MESSAGES_MENU_ITEM",
    "INSTALL_SERVICE_TEXT", "UNINSTALL_SERVICE_TEXT", "DEBUG_MODE_MENU_ITEM",
    "SETTINGS_MENU_ITEM", "ABOUT_MENU_ITEM", "EXIT_MENU_ITEM", "SETTINGS_DIALOG_TITLE",
    "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "USE_DEVICES_ON_HUB_MENU_ITEM",
    "RENAME_SERVER_MENU_ITEM", "REVERSE_CLIENTS_MENU_ITEM", "PROPERTIES_MENU_ITEM",
    "USE_MENU_ITEM", "STOP_USING_MENU_ITEM", "DEVICE_IN_USE_MENU_ITEM",
    "DISCONNECT_USER_MENU_ITEM", "AUTO_USE_DEVICE_MENU_ITEM", "AUTO_USE_PORT_MENU_ITEM",
    "AUTO_USE_DEVICE_PORT_MENU_ITEM", "RENAME_DEVICE_MENU_ITEM", "IGNORE_DEVICE_MENU_ITEM",
    "CUSTOM_EVENT_HANDLER_MENU_ITEM", "HOTKEYS_EVENT_HANDLER_MENU_ITEM", "ABOUT_DIALOG_TITLE",
    "CLOSE_BUTTON_LABEL", "STATISTICS_BUTTON_LABEL", "SPECIFY_HUBS_DIALOG_TITLE",
    "HUBS_TAB_TITLE", "HOTKEYS_DIALOG_TITLE", "ADD_BUTTON_LABEL", "REMOVE_BUTTON_LABEL",
    "SPECIFY_HUBS_ADVANCED_TAB_LABEL", "SPECIFY_HUBS_ENABLE_REVERSE_LABEL",
    "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL", "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE",
    "SYSTEM_MESSAGES_DIALOG_TITLE", "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL",
    "COPY_TO_CLIPBOARD_BUTTON_LABEL", "OK_BUTTON_LABEL", "CANCEL_BUTTON_LABEL",
    "SAVE_PASSWORD_LABEL", "DEVICE_PROPERTIES_DIALOG_TITLE", "DEVICE_PROPERTIES_NAME_LABEL",
    "DEVICE_PROPERTIES_VENDOR_LABEL", "DEVICE_PROPERTIES_PRODUCT_LABEL",
    "DEVICE_PROPERTIES_VENDOR_ID_LABEL", "DEVICE_PROPERTIES_PRODUCT_ID_LABEL",
    "DEVICE_PROPERTIES_SERIAL_LABEL", "DEVICE_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_DIALOG_TITLE", "SERVER_PROPERTIES_NAME_LABEL",
    "SERVER_PROPERTIES_VERSION_LABEL", "SERVER_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_CONNECTED_FOR_LABEL", "SERVER_PROPERTIES_CONNECTION_ID_LABEL",
    "SERVER_PROPERTIES_SERIAL_NUMBER_LABEL", "SERVER_PROPERTIES_SERVER_NET_INT_LABEL",
    "SERVER_PROPERTIES_STATE_LABEL", "SERVER_PROPERTIES_WAYPOST_LABEL",
    "IGNORE_DEVICE_QUESTION", "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
    "AUTO_USE_OFF_FOR_DEVICE_PORT", "AUTO_USE_OFF_FOR_DEVICE", "AUTO_USE_OFF_FOR_PORT",
    "AUTO_USE_OFF_FOR_HUB", "AUTO_USE_OFF", "ERROR_USING_DEVICE", "NOT_AUTHORIZED",
    "UNAUTHORIZED_AUTO_USE_HUB_DEVICE", "QUIT_WHILE_USING_MSG",
    "INSTALL_SERVICE_BUSY_USING_MSG", "LOG_REDIRECTED_MSG", "LOGFILE_OPEN_ERROR_MSG",
    "TREE_ROOT_LABEL", "STOP_USING_BEFORE_IGNORE_MSG", "CHECKING_FOR_UPDATES_MSG",
    "CLIENT_UPDATE_AVAILABLE", "YOU_HAVE_LATEST_CLIENT_MSG", "ERROR_CHECKING_FOR_UPDATE",
    "PLEASE_ENTER_NICKNAME_FOR_DEVICE", "NICKNAME_COMMA_ERROR", "RENAME_SERVER_MSG",
    "YOU_ARE_USING_THIS_DEVICE", "DEVICE_INUSE_ELSEWHERE", "NO_ONE_IS_USING_THIS_DEVICE",
    "ENTER_PASSWORD", "CONNECTING_HUB", "FAILED_TO_OPEN_CLIPBOARD", "GET_HUB_TO_ADD",
    "PLEASE_SELECT_BEFORE_DELETE", "GET_SSL_PASSWORD", "SHOW_MENU_ITEM", "HOTKEY_TO_USE",
    "HOTKEY_TO_STOP_USING", "BROWSE_FOR_FILE", "AUTOFIND_BONJOUR_INSTALL_QUESTION",
    "SERVICE_INSTALL_SUCCESS", "SUCCESS_REMOVE_SERVICE", "RENAME_LINK", "LATENCY_LINK",
    "ENABLE_LINK", "DISABLE_LINK", "LATENCY_GRAPH_TITLE", "LATENCY_NOW", "LATENCY_NSEC_AGO",
    "SECS_LABEL", "SAVE_BUTTON_LABEL", "RESTORE_DEFAULT_SETTINGS", "WAYPOST_IS_DISABLED",
    "WAYPOST_UNAVAILABLE_FROM_SERVER", "CLIENT_CERTIFICATE_FILE", "CERTIFICATE_AUTHORITY_FILE",
    "AUTOUSE_TAB_HEADING", "QUALIFY_AUTOUSE_BY_SERVER_NAME",
    "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE", "AUTOUSE_DELAY", "AUTOUSE_RETRY_DELAY",
    "PING_TAB_HEADING", "SERVER_PING_PERIOD", "SERVER_PING_TIMEOUT", "TRANSPORT_TAB_HEADING",
    "COMPRESSION_THRESHOLD", "BYTES_LABEL", "LOOKUP_TAB_HEADING", "LOOK_FOR_SERVERS_EVERY",
    "LISTEN_FOR_SERVERS_FOR", "WAIT_FOR_RESOLUTION_FOR", "DEFAULTS_TAB_HEADING",
    "OR_AN_WAYPOST_ADDRESS", "AUTOFIND_UNAVAILABLE_MESSAGE", "PLEASE_WAIT_SEARCHING_HUBS",
    "HOTKEYS_NONE", "ASK_FOR_REVERSE_CLIENT", "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG",
    "IGNORE_ALL_BUTTON_LABEL", "IGNORE_JUST_THIS_BUTTON_LABEL", "IN_USE_BY_AT", "IN_USE_BY_YOU",
    "IN_USE_ELSEWHERE", "LANGUAGE_TAB_HEADING", "LANGUAGE_SIZER_HEADING",
    "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION", "SAVE_SETTINGS_RESTART_QUESTION",
    "IGNORED_DEVICES_LABEL", "MANAGE_IGNORED_DEVICES_LINK_LABEL", "MANAGE_IGNORES_DIALOG_TITLE",
    "MANAGE_IGNORES_COLUMN_HEADINGS", "UNIGNORE_BUTTON_LABEL", "KICK_DEVICE_USER_QUESTION",
    "USERNAME_LABEL", "PASSWORD_LABEL", "INSUFFICIENT_PERMISSIONS_MSG", "SSL_PORT_LABEL",
    "YES_BUTTON_LABEL", "NO_BUTTON_LABEL", "YES_NEVER_PROMPT_BUTTON_LABEL", "LOG_TO_FILE_LABEL",
    "LOGGING_DATA_TO", "IMAGE_FORMAT_LABEL",
};

// Language codes in the order their sections appear in the table. The parse below treats only
// lines exactly equal to one of these as section headers.
const char* const kCodes[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// Characters allowed in a key: ASCII upper-case letters, digits and underscore. The key scan
// therefore stops at the first tab or any other character.
bool isKeyChar(wxUniChar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The printf placeholders of a text, in order ("%s", "%d", "%04x", ...).
std::vector<std::string> placeholders(const std::string& text)
{
    // Scans for '%', skips any digits after it, and takes the next character as the conversion.
    // For example, "%04x" yields "%04x", and "a %s b %d" yields {"%s", "%d"}.
    std::vector<std::string> found;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] != '%')
            continue;
        size_t j = i + 1;
        while (j < text.length() && text[j] >= '0' && text[j] <= '9')
            ++j;
        // A '%' at the very end of the text, or followed only by digits, has no conversion
        // character and is dropped.
        if (j < text.length())
            found.push_back(text.substr(i, j - i + 1));
        // Moving i to j consumes the conversion character, so "%%" yields one "%%" entry and its
        // second '%' is not read again as a new placeholder.
        i = j;
    }
    return found;
}

// One parsed language section: its code, its keys in file order, and each key's text for the
// placeholder comparison.
struct Section {
    std::string code;
    std::vector<std::string> keys;
    std::map<std::string, std::string> texts;
};

TEST(LanguageTableTest, SectionsHoldTheSameKeysInTheSameOrder)
{
    const wxString table = Resources::getResource("language.txt");
    ASSERT_FALSE(table.empty());
    // The table must end with a newline. That newline is cut off before splitting, so wxSplit does
    // not yield an empty last line that would fail as an entry.
    ASSERT_TRUE(table.EndsWith("\n"));

    std::vector<Section> sections;
    // Passing '\0' as the escape character turns off wxSplit's escape handling, so a backslash in
    // a text is kept as written.
    const wxArrayString lines = wxSplit(table.substr(0, table.length() - 1), '\n', '\0');
    for (size_t n = 0; n < lines.size(); ++n) {
        const wxString& line = lines[n];
        // A line equal to one of kCodes opens a new section; any other line must be an entry.
        if (std::find(std::begin(kCodes), std::end(kCodes), line) != std::end(kCodes)) {
            sections.push_back(Section{utf8(line), {}, {}});
            continue;
        }
        // Otherwise an entry: KEY, one or more tabs, optional blanks, "=", text.
        size_t i = 0;
        // Example: "KEY\t\t  =text" gives key "KEY" and tabs 2, skips the two blanks to reach '=',
        // and stores "text" as everything after the '='.
        while (i < line.length() && isKeyChar(line[i]))
            ++i;
        const std::string key = utf8(line.substr(0, i));
        size_t j = i;
        while (j < line.length() && line[j] == '\t')
            ++j;
        const size_t tabs = j - i;
        while (j < line.length() && line[j] == ' ')
            ++j;
        // A line fails if its key is empty, no tab follows the key, or the first character after
        // the tabs and blanks is not '='. Such a line is reported with its 1-based number and then
        // skipped.
        const bool entry = !key.empty() && tabs > 0 && j < line.length() && line[j] == '=';
        EXPECT_TRUE(entry) << "line " << n + 1 << ": " << utf8(line);
        // An entry before any code has no section to go into. ASSERT stops the test before
        // sections.back() is called on an empty vector.
        ASSERT_FALSE(sections.empty()) << "entry before the first language code";
        if (!entry)
            continue;
        Section& s = sections.back();
        // Reports a key that appears twice within one section. The later text still replaces the
        // earlier one in texts.
        EXPECT_EQ(s.texts.count(key), 0u) << key << " twice in " << s.code;
        s.keys.push_back(key);
        s.texts[key] = utf8(line.substr(j + 1));
    }

    // The sections must match kCodes exactly, in both count and order.
    ASSERT_EQ(sections.size(), std::size(kCodes));
    for (size_t n = 0; n < sections.size(); ++n)
        EXPECT_EQ(sections[n].code, kCodes[n]);

    const std::vector<std::string> english(std::begin(kKeys), std::end(kKeys));
    // The English section is the reference: its keys must equal kKeys exactly and in the same
    // order.
    EXPECT_EQ(sections[0].keys, english);

    // ZH-CN is expected to lack exactly these two keys and otherwise follow the English order.
    // Both keys are in kKeys, so find locates each of them.
    std::vector<std::string> chinese = english;
    for (const char* missing : {"SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION", "INSTALL_SERVICE_BUSY_USING_MSG"})
        chinese.erase(std::find(chinese.begin(), chinese.end(), missing));

    for (const Section& s : sections) {
        // Every section, English included, is checked against its expected key list.
        EXPECT_EQ(s.keys, s.code == "ZH-CN" ? chinese : english) << s.code;
        // A translation must take the same arguments as the English text it replaces.
        for (const std::string& key : s.keys)
            EXPECT_EQ(placeholders(s.texts.at(key)), placeholders(sections[0].texts.at(key)))
                << key << " in " << s.code;
    }

    // translate() finds a section by searching for its code anywhere in the table.
    for (const char* code : kCodes) {
        // Each code must occur only once in the whole table, including inside texts, so the search
        // for a code can only land on its section's header.
        const size_t first = table.find(code);
        ASSERT_NE(first, wxString::npos) << code;
        EXPECT_EQ(table.find(code, first + 1), wxString::npos) << code << " occurs twice";
    }
}

} // namespace
