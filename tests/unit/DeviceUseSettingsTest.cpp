// The auto-use toggles, device passwords, hooks and custom events, debug mode, port power
// and the settings handlers, on the bus with a real application object.
#include "DeviceUseFixture.h"

#include "app/ConfigStore.h"
#include "app/WholeFile.h"
#include "deviceuse/DevicePasswordStore.h"
#include "records/ClearAutoUsePayload.h"
#include "records/IgnoreDevicePayload.h"
#include "records/LookupStateControlEvent.h"
#include "records/PortPowerControlPayload.h"
#include "records/SetDebugLevelPayload.h"
#include "records/SetDeviceNicknamePayload.h"
#include "records/ToggleAutoUsePayload.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Reads in binary, so newlines and tabs come back as stored. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Adds a second recorder for events the base recorder does not watch. It is built after the base
// SetUp and reset before the base TearDown, so it is bound only while the handlers are.
struct SettingsFixture : DeviceUseFixture {
    std::unique_ptr<Recorder> more;
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        more = std::make_unique<Recorder>(std::vector<int>{
            EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_PORT,
            EVT_TOGGLE_AUTO_USE_SERVER, EVT_LOOKUP_CONTROL, EVT_SET_DEVICE_NICKNAME, EVT_PERFORM_IGNORE_DEVICE,
            EVT_DRIVER_COMMAND, EVT_PORT_POWER, EVT_POWER_CYCLE_PORT, EVT_CLAIM_PORT, EVT_RELEASE_PORT,
            EVT_SEND_CUSTOM_EVENT, EVT_SET_CLIENT_HOOK, EVT_SET_DRIVER_DEBUG_LEVEL, EVT_DEBUG_FINISHED,
            EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    }
    void TearDown() override
    {
        more.reset();
        DeviceUseFixture::TearDown();
    }
    // Works like waitFor for any condition, with a fixed 20 s ceiling and 10 ms rounds. It serves
    // handlers that post their second event after a delay.
    bool pumpUntil(const std::function<bool()>& done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            dispatch();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The second dispatch runs the events that the first one's handlers queued, such as the server
    // toggle a hub request posts.
    void postString(int id, const wxString& text)
    {
        EventBus::postString(id, text);
        dispatch();
        dispatch();
    }
    void postText(int id, uint32_t address, uint16_t conn, const wxString& text)
    {
        EventBus::postPayload(id, AddressConnIdStringPayload(address, conn, text));
        dispatch();
        dispatch();
    }
    // Decodes the events of one id from the second recorder, leaving out those that do not decode
    // as T.
    template <class T>
    std::vector<T> payloads(int id)
    {
        std::vector<T> out;
        for (const wxThreadEvent* e : more->of(id)) {
            T p;
            if (EventBus::payload(*e, p))
                out.push_back(p);
        }
        return out;
    }
    // Expects the given style on every single box and returns their texts in arrival order.
    std::vector<wxString> singleBoxes(long style)
    {
        std::vector<wxString> out;
        for (const MessageBoxEvent& m : payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX)) {
            EXPECT_EQ(m.style, style);
            out.push_back(m.message);
        }
        return out;
    }
};

// The ids are written in decimal: product 0x00ff is 255 and vendor 0x1a2b is 6699, and 7 is the
// device's address used as its port. kD leaves out the port, and kP leaves out the device.
const wxString kDP = "/AutoShare/hub1.255.6699.7";  // product 0x00ff, vendor 0x1a2b
const wxString kD = "/AutoShare/hub1.255.6699";
const wxString kP = "/AutoShare/hub1.7";

}  // namespace

// ---- auto-use toggles ----------------------------------------------------------------------------

struct ToggleCase {
    const char* name;
    int event;             // the AUTO USE command's event
    const char* before;    // the own key's value before, or null for absent
    uint8_t state;         // the device's state when asked
    const char* dp;        // the three device keys afterwards
    const char* d;
    const char* p;
    // How many uses the toggle is expected to post.
    size_t uses;
};

TEST_F(SettingsFixture, DeviceLevelTogglesFlipOwnKeyAndZeroTheOthers)
{
    // A toggle reads its own key: "1" turns it off and writes "0", while any other text, or none,
    // turns it on and writes "1". The two other device keys are written "0" either way. A use
    // follows only when the toggle turns on and the device's state is 1.
    const ToggleCase cases[] = {
        {"device port on", EVT_AUTO_USE_DEVICE_PORT, nullptr, 1, "1", "0", "0", 1},
        {"device on", EVT_AUTO_USE_DEVICE, nullptr, 1, "0", "1", "0", 1},
        {"port on", EVT_AUTO_USE_PORT, nullptr, 1, "0", "0", "1", 1},
        {"any text turns on", EVT_AUTO_USE_DEVICE, "yes", 1, "0", "1", "0", 1},
        {"1 turns off, no use", EVT_AUTO_USE_PORT, "1", 1, "0", "0", "0", 0},
        {"device in use: no use", EVT_AUTO_USE_DEVICE_PORT, nullptr, 3, "1", "0", "0", 0},
    };
    connection(1, 3);
    for (const ToggleCase& c : cases) {
        SCOPED_TRACE(c.name);
        rec->events.clear();
        // The three device keys are deleted each round, so a case starts from absent unless it
        // sets before.
        for (const wxString& k : {kDP, kD, kP})
            app.withConfig([&](wxConfigBase* cfg) { return cfg->DeleteEntry(k); });
        app.writeConfigString("/AutoShare/hub1", "1");  // the server rule is never touched
        device(1, 7, c.state);
        const wxString own = c.event == EVT_AUTO_USE_DEVICE_PORT ? kDP : c.event == EVT_AUTO_USE_DEVICE ? kD : kP;
        if (c.before)
            app.writeConfigString(own, c.before);
        // The device's arrival under the server rule may bring a use of its own. Clearing here
        // counts only the uses the toggle causes.
        rec->events.clear();
        postAddress(c.event, 7, 1);
        dispatch();
        EXPECT_EQ(setting(kDP), c.dp);
        EXPECT_EQ(setting(kD), c.d);
        EXPECT_EQ(setting(kP), c.p);
        EXPECT_EQ(setting("/AutoShare/hub1"), "1");
        EXPECT_EQ(rec->addresses(EVT_USE_DEVICE).size(), c.uses);
    }
}

// Address 7 was never posted as a device on connection 1, and connection 9 does not exist. Neither
// toggle reaches its toggle event or writes a key.
TEST_F(SettingsFixture, ToggleForUnlistedDeviceDoesNothing)
{
    connection(1, 3);
    postAddress(EVT_AUTO_USE_DEVICE, 7, 1);
    postAddress(EVT_AUTO_USE_PORT, 7, 9);
    dispatch();
    EXPECT_TRUE(more->of(EVT_TOGGLE_AUTO_USE_DEVICE).empty());
    EXPECT_TRUE(more->of(EVT_TOGGLE_AUTO_USE_PORT).empty());
    EXPECT_EQ(setting(kD), "<absent>");
}

TEST_F(SettingsFixture, ToggleWithDelayUsesLater)
{
    connection(1, 3);
    device(1, 7, 1);
    // With a one-second delay the use is not posted in the dispatch that handles the toggle, and
    // waitFor keeps dispatching until it comes. 950 ms leaves room for timer granularity.
    app.writeConfigString("/General/AutoUseDelaySec", "1");
    auto start = std::chrono::steady_clock::now();
    postAddress(EVT_AUTO_USE_DEVICE, 7, 1);
    dispatch();
    EXPECT_TRUE(rec->of(EVT_USE_DEVICE).empty());
    ASSERT_TRUE(waitFor(EVT_USE_DEVICE, std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

TEST_F(SettingsFixture, HubToggleByNameServesEveryServerOfThatName)
{
    connection(1, 3, "twin", "h1");
    connection(2, 3, "twin", "h2");
    connection(3, 3, "other", "h3");
    device(1, 7, 1);
    device(1, 8, 3, false);  // in use: not taken
    device(2, 5, 1);
    device(3, 4, 1);
    // The name selects every connection called "twin", here 1 and 2, under one key. Only their
    // free devices are used, so device 8 (bound by another client) and connection 3 are left out.
    postString(EVT_AUTO_USE_HUB, "twin");
    EXPECT_EQ(more->of(EVT_TOGGLE_AUTO_USE_SERVER).size(), 1u);
    EXPECT_EQ(setting("/AutoShare/twin"), "1");
    auto uses = rec->addresses(EVT_USE_DEVICE);
    // Uses from the two connections come in no fixed order, so they are sorted before the compare.
    std::sort(uses.begin(), uses.end());
    EXPECT_EQ(uses, (std::vector<Device>{{5, 2}, {7, 1}}));

    rec->events.clear();
    postString(EVT_AUTO_USE_HUB, "twin");  // off again: no use
    EXPECT_EQ(setting("/AutoShare/twin"), "0");
    EXPECT_TRUE(rec->of(EVT_USE_DEVICE).empty());

    // A name no connection carries posts no toggle: the count stays at the two posted by the
    // earlier requests.
    postString(EVT_AUTO_USE_HUB, "nobody");
    EXPECT_EQ(more->of(EVT_TOGGLE_AUTO_USE_SERVER).size(), 2u);
}

TEST_F(SettingsFixture, ServerToggleBySerialWhenNotQualifiedByName)
{
    app.qualifyByName = false;
    connection(1, 3, "a", "h1");  // serial SERa
    connection(2, 3, "b", "h2");  // serial SERb
    device(1, 7, 1);
    device(2, 5, 1);
    ToggleAutoUsePayload p;
    p.serverName = "b";
    // Name and serial point at different connections. With qualification by serial the payload's
    // serial decides, so the key is /AutoShare/SERa and only connection 1's device is used.
    p.serverSerial = "SERa";
    EventBus::postPayload(EVT_TOGGLE_AUTO_USE_SERVER, p);
    dispatch();
    EXPECT_EQ(setting("/AutoShare/SERa"), "1");
    EXPECT_EQ(rec->addresses(EVT_USE_DEVICE), (std::vector<Device>{{7, 1}}));
}

TEST_F(SettingsFixture, AllToggleUsesEveryFreeDevice)
{
    connection(1, 3);
    connection(2, 3, "hub2", "h2");
    device(1, 7, 1);
    device(2, 5, 3, false);
    EventBus::post(EVT_TOGGLE_AUTO_USE_ALL);
    dispatch();
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    EXPECT_EQ(rec->addresses(EVT_USE_DEVICE), (std::vector<Device>{{7, 1}}));
    // Turning the rule off writes "0" and posts no use, so the count stays at the one use from
    // turning it on.
    EventBus::post(EVT_TOGGLE_AUTO_USE_ALL);
    dispatch();
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_EQ(rec->of(EVT_USE_DEVICE).size(), 1u);
}

// Rules first; a deferred use counts only when no rule applies.
TEST_F(SettingsFixture, RulePrecedenceOverDeferredUses)
{
    connection(1, 3);
    struct Case {
        const char* key;
        const char* value;
        bool ruleApplies;
    } cases[] = {
        {"/AutoShare/hub1.255.6699.7", "1", true}, {"/AutoShare/hub1.255.6699", "1", true},
        {"/AutoShare/hub1.7", "1", true},          {"/AutoShare/hub1", "1", true},
        {"/AutoShare/All", "1", true},             {"/AutoShare/All", "yes", false},
        {"/AutoShare/hub1.8", "1", false},         {"/AutoShare/hub2", "1", false},
    };
    // Each row starts with no rules and no pending uses, sets one key, queues a deferred use and
    // then brings the device in. Exactly one use is expected either way.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        app.withConfig([](wxConfigBase* cfg) { return cfg->DeleteGroup("/AutoShare"); });
        app.pendingUses.clear();
        // As with the toggles, only "1" counts as on, so "yes" under All is no rule. A rule for
        // port 8 or for hub2 does not cover device 7 on hub1.
        app.writeConfigString(c.key, c.value);
        postAddress(EVT_DEFER_USE, 7, 1);
        rec->events.clear();
        device(1, 7, 1);
        EXPECT_EQ(rec->of(EVT_USE_DEVICE).size(), 1u);
        // the rule's use leaves the deferred element; a deferred use consumes it
        EXPECT_EQ(app.pendingUses.size(), c.ruleApplies ? 1u : 0u);
    }
}

// ---- device passwords ----------------------------------------------------------------------------

TEST_F(SettingsFixture, PasswordStoreFileIsOwnerOnlyAndSurvivesRestart)
{
    std::string path = dir.file("cfg/zkcl/device-passwords");
    {
        // The directories cfg/zkcl do not exist in the fresh test directory, and the checks below
        // find them with mode 0700 and the file with 0600.
        DevicePasswordStore store(path);
        // A tab, a newline and "%41" come back unchanged after a reopen. A second password for the
        // same key is kept behind the first.
        store.add("hub1.7", "first\tpass\n%41");
        store.add("hub1.7", "second");
        store.add("hub1|eth0.3", "third");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.file("cfg/zkcl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    DevicePasswordStore again(path);
    EXPECT_EQ(again.find("hub1.7"), "first\tpass\n%41");
    EXPECT_EQ(again.find("hub1|eth0.3"), "third");
    // removeFirst drops only the first password of the key, so a fresh read finds "second".
    again.removeFirst("hub1.7");
    EXPECT_EQ(DevicePasswordStore(path).find("hub1.7"), "second");

    // a store left readable by others is tightened when read
    chmod(path.c_str(), 0644);
    // The read itself sets the mode back to 0600, as the stat after it shows.
    EXPECT_EQ(DevicePasswordStore(path).find("hub1.7"), "second");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link at the store's path is neither read through nor written over: the file it
// leads to and the link stay as they are, the pair added lives in memory only.
TEST_F(SettingsFixture, PasswordStoreDoesNotFollowALinkAtItsPath)
{
    std::string target = dir.file("elsewhere");
    writeWholeFile(target, "hub1.7\tplanted\n");
    std::string path = dir.file("device-passwords");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    LogCapture log;
    DevicePasswordStore store(path);
    // The pair planted behind the link is not read.
    EXPECT_EQ(store.find("hub1.7"), "");
    store.add("hub1.7", "mine");
    EXPECT_EQ(store.find("hub1.7"), "mine");
    EXPECT_EQ(readFile(target), "hub1.7\tplanted\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the link replaced, its target untouched
    EXPECT_FALSE(log.contains("Cannot write device password store"));
}

// The store is read only from a regular file of at most 4 MiB, and its open never waits:
// a FIFO at its path (without a writer) or a file too large is refused at once, the
// reason logged, and the store starts empty. The refused file is never saved over, so
// the pairs it holds are not lost to the next change.
TEST_F(SettingsFixture, PasswordStoreReadsOnlyABoundedRegularFile)
{
    // A FIFO with no writer would block an ordinary open for reading; the two-second check below
    // catches a store that waits on it.
    const std::string fifo = dir.file("fifo-store"), large = dir.file("large-store");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The file is exactly kMaxReadBytes + 1 bytes and begins with a valid pair, so a reader that
    // took only the allowed part would find "kept". The log gives the size as 4194305.
    const std::string largeBytes =
        "hub1.7\tkept\n" + std::string(WholeFile::kMaxReadBytes + 1 - strlen("hub1.7\tkept\n"), 'x');
    writeWholeFile(large, largeBytes);
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {
        {fifo, "it is a FIFO, not a regular file"},
        {large, "it is 4194305 bytes, more than the 4 MiB allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        const auto t0 = std::chrono::steady_clock::now();
        DevicePasswordStore store(c.path);
        EXPECT_EQ(store.find("hub1.7"), "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_TRUE(log.contains("Cannot read device password store " + c.path + ", " + c.why));
        // add and removeFirst each try to save, and each is refused with the same line, hence the
        // count of 2.
        store.add("hub2.3", "new");
        store.removeFirst("hub2.3");
        EXPECT_EQ(log.countContaining("Cannot write device password store " + c.path + ", it was not read (" + c.why +
                                      ") and is left as it is"),
                  2u);
    }
    struct stat st;
    // lstat examines the path itself, so a FIFO here shows that no file was written in its place.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(readFile(large) == largeBytes) << "the large store was written over";
}

// A link of another user as a directory on the way to the store leads neither the read
// nor the write of passwords to the root-only store it names; root's own link does: each
// directory on the way is walked, not taken by its path with whatever links it holds.
TEST_F(SettingsFixture, PasswordStoreDoesNotGoThroughAnotherUsersDirectoryLink)
{
    // Handing a directory and a link to another user needs root, so other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    const std::string vdir = dir.file("vdir"), nob = dir.file("nob");
    ASSERT_EQ(mkdir(vdir.c_str(), 0700), 0);
    const std::string victim = vdir + "/device-passwords";
    writeWholeFile(victim, "hub1.7\troot's\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(nob.c_str(), 0755), 0);
    // nob and the link inside it belong to uid 65534, while vdir, the directory the link names,
    // stays root's.
    ASSERT_EQ(chown(nob.c_str(), 65534, 65534), 0);
    const std::string link = nob + "/d";
    ASSERT_EQ(symlink(vdir.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself, not of vdir.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    LogCapture log;
    DevicePasswordStore store(link + "/device-passwords");
    EXPECT_EQ(store.find("hub1.7"), "");
    store.add("hub1.7", "mine");
    // The add is refused like the read, so the file behind the link keeps root's pair.
    EXPECT_EQ(readFile(victim), "hub1.7\troot's\n");
    const std::string refused = link + " is a symbolic link of user 65534; only links of root or of this client's "
                                       "user (0) are followed";
    EXPECT_TRUE(log.contains("Cannot read device password store " + link + "/device-passwords, " + refused));
    EXPECT_TRUE(log.contains("Cannot write device password store " + link + "/device-passwords, it was not read (" +
                             refused + ") and is left as it is"));

    // With the link now root's, the same path is followed and the pair behind it is read.
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    EXPECT_EQ(DevicePasswordStore(link + "/device-passwords").find("hub1.7"), "root's") << "root's own link";
}

TEST_F(SettingsFixture, EarlierSettingIsTakenOverOnceAndDeleted)
{
    struct Case {
        const char* flat;
        std::vector<DevicePasswordStore::Pair> pairs;
    } cases[] = {
        {"hub1.7,pw7,hub2.3,pw3", {{"hub1.7", "pw7"}, {"hub2.3", "pw3"}}},
        {"hub1.7,,hub2.3,x,", {{"hub1.7", ""}, {"hub2.3", "x"}}},
        {"hub1.7", {{"hub1.7", ""}}},
        {"", {}},
    };
    // The setting alternates key and password with commas. An empty password stays empty, and a
    // trailing comma adds nothing. A key with no password gets an empty one, and empty text gives
    // no pairs.
    for (const Case& c : cases)
        EXPECT_EQ(DevicePasswordStore::parsePresaved(c.flat), c.pairs) << c.flat;

    connection(1, 3);
    connection(2, 3, "hub2", "h2");
    app.writeConfigString("/General/PresavedPasswords", "hub1.7,pw7,hub2.3,pw3");
    // The first lookup moves the pairs into the store: the setting is deleted, and the
    // configuration file no longer holds pw7 while the store's file does.
    EXPECT_EQ(app.getPresavedPassword(7, 1), "pw7");
    EXPECT_EQ(app.getPresavedPassword(3, 2), "pw3");
    EXPECT_EQ(setting("/General/PresavedPasswords"), "<absent>");
    EXPECT_EQ(readFile(dir.file("z.ini")).find("pw7"), std::string::npos);
    EXPECT_NE(readFile(dir.file("passwords")).find("pw7"), std::string::npos);
}

// The earlier setting goes only once the store's file holds its pairs. With a store that
// cannot be read or written the passwords are used from memory, the setting stays in the
// configuration file for the next start and one log line says why; the first start with
// the store mended takes them over and deletes it.
TEST_F(SettingsFixture, EarlierSettingIsKeptUntilTheStoreHoldsIt)
{
    const wxString kEarlier = "/General/PresavedPasswords";
    // Writes of regular files beyond `bytes` fail with EFBIG (no signal) until restored.
    struct FileSizeLimit {
        struct rlimit before {};
        void (*handler)(int) = SIG_DFL;
        // Saves the current limit and handler so restore can put both back. A limit of 1 byte
        // makes practically every write fail.
        void set(rlim_t bytes)
        {
            getrlimit(RLIMIT_FSIZE, &before);
            handler = signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = before;
            small.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        void restore()
        {
            setrlimit(RLIMIT_FSIZE, &before);
            signal(SIGXFSZ, handler);
        }
    } fileSizeLimit;
    const std::string fifo = dir.file("fifo-store"), large = dir.file("large-store"), blocker = dir.file("blocker");
    struct Case {
        std::string what, path, why;
        std::function<void()> make, mend;
    };
    // Each case breaks the store in one way with make and repairs it with mend. The blocker case
    // puts a regular file where a directory of the path belongs, so the open fails with Not a
    // directory.
    std::vector<Case> cases = {
        {"a FIFO", fifo, "it was not read (it is a FIFO, not a regular file)", [&] { mkfifo(fifo.c_str(), 0600); },
         [&] { unlink(fifo.c_str()); }},
        {"over 4 MiB", large, "it was not read (it is 4194305 bytes, more than the 4 MiB allowed)",
         [&] { writeWholeFile(large, std::string(WholeFile::kMaxReadBytes + 1, 'x')); },
         [&] { unlink(large.c_str()); }},
        {"a file where its directory belongs", blocker + "/zkcl/device-passwords", "it was not read (Not a directory)",
         [&] { writeWholeFile(blocker, ""); }, [&] { unlink(blocker.c_str()); }},
        {"a write that fails (a file size limit, as a full disk)", dir.file("limited/device-passwords"),
         "it cannot be written, error 27 (File too large)", [&] { fileSizeLimit.set(1); },
         [&] { fileSizeLimit.restore(); }},
    };
    const std::string nob = dir.file("nob"), link = nob + "/d";
    // The case with another user's link is added only for root, as in the test before.
    if (geteuid() == 0)
        cases.push_back({"another user's link on the way", link + "/device-passwords",
                         "it was not read (" + link +
                             " is a symbolic link of user 65534; only links of root or of this client's user (0) are "
                             "followed)",
                         [&] {
                             mkdir(dir.file("vdir").c_str(), 0700);
                             mkdir(nob.c_str(), 0755);
                             symlink(dir.file("vdir").c_str(), link.c_str());
                             lchown(link.c_str(), 65534, 65534);
                         },
                         [&] { lchown(link.c_str(), 0, 0); }});
    // What a new process starts with: the store read afresh, nothing kept yet.
    auto restart = [&](const std::string& path) {
        // Clearing presavedKept and its text makes the takeover run again, as it would in a new
        // process.
        app.passwordStore = std::make_unique<DevicePasswordStore>(path);
        app.presavedKept = false;
        app.presavedKeptText.clear();
    };
    connection(1, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.writeConfigString(kEarlier, "hub1.7,pw7");
        c.make();
        restart(c.path);
        LogCapture log;
        // Both lookups in one run answer from memory, yet the keep reason is logged once, as
        // countContaining checks.
        EXPECT_EQ(app.getPresavedPassword(7, 1), "pw7");
        EXPECT_EQ(app.getPresavedPassword(7, 1), "pw7");
        c.mend();
        // Even after mend, the setting must still be there, in memory and on disk, because the
        // takeover failed.
        EXPECT_EQ(setting(kEarlier), "hub1.7,pw7");
        EXPECT_NE(readFile(dir.file("z.ini")).find("PresavedPasswords=hub1.7,pw7"), std::string::npos);
        EXPECT_EQ(log.countContaining("Setting /General/PresavedPasswords is kept: the device password store " +
                                      c.path + " does not hold its passwords, " + c.why),
                  1u);

        // With the store mended, the next start moves the pair: the lookup gives pw7, the setting
        // is gone and a fresh store reads it back.
        restart(c.path);
        EXPECT_EQ(app.getPresavedPassword(7, 1), "pw7");
        EXPECT_EQ(setting(kEarlier), "<absent>");
        EXPECT_EQ(DevicePasswordStore(c.path).find("hub1.7"), "pw7");
    }

    // A later save in the same run that writes the store takes the kept pairs with it;
    // the setting goes at the next use.
    const std::string path = dir.file("later/device-passwords");
    app.writeConfigString(kEarlier, "hub1.7,pw7");
    restart(path);
    // The limit holds only around the first lookup, so its takeover fails and the setting stays.
    fileSizeLimit.set(1);
    EXPECT_EQ(app.getPresavedPassword(7, 1), "pw7");
    fileSizeLimit.restore();
    EXPECT_EQ(setting(kEarlier), "hub1.7,pw7");
    device(1, 8, 1);
    postText(EVT_SAVE_DEVICE_PASSWORD, 8, 1, "pw8");
    // The bind ack saves pw8, and the store is written with the kept pair hub1.7 beside it. The
    // setting stays until the next lookup deletes it.
    bindAck(8, 1, 0);
    EXPECT_EQ(setting(kEarlier), "hub1.7,pw7");
    EXPECT_EQ(app.getPresavedPassword(7, 1), "pw7");
    EXPECT_EQ(setting(kEarlier), "<absent>");
    DevicePasswordStore written(path);
    EXPECT_EQ(written.find("hub1.7"), "pw7");
    EXPECT_EQ(written.find("hub1.8"), "pw8");
}

TEST_F(SettingsFixture, SaveDevicePasswordWaitsForBindAndRemovesOrClears)
{
    connection(1, 3);
    device(1, 7, 1);
    postText(EVT_SAVE_DEVICE_PASSWORD, 7, 1, "one");
    postText(EVT_SAVE_DEVICE_PASSWORD, 7, 1, "two");  // replaces the waiting one
    ASSERT_EQ(app.devicePasswords.size(), 1u);
    EXPECT_EQ(app.devicePasswords.front().password, "two");
    EXPECT_EQ(app.getPresavedPassword(7, 1), "");  // nothing saved before a bind
    bindAck(7, 1, 0);
    EXPECT_EQ(app.getPresavedPassword(7, 1), "two");

    // a second password for the key stays behind the first until it goes
    postText(EVT_SAVE_DEVICE_PASSWORD, 7, 1, "three");
    bindAck(7, 1, 0);
    EXPECT_EQ(app.getPresavedPassword(7, 1), "two");
    // An empty password for the same device removes the first stored password of its key, which
    // leaves "three".
    postText(EVT_SAVE_DEVICE_PASSWORD, 7, 1, "");
    EXPECT_EQ(app.getPresavedPassword(7, 1), "three");

    // A waiting entry for address 9 gives the clear below a pending entry to drop too.
    app.devicePasswords.push_back({9, 1, "waiting"});
    // Address 0, connection 0 and empty text drop every waiting entry, and the stored password of
    // hub1.7 goes as well.
    postText(EVT_SAVE_DEVICE_PASSWORD, 0, 0, "");
    EXPECT_EQ(app.getPresavedPassword(7, 1), "");
    EXPECT_TRUE(app.devicePasswords.empty());
    EXPECT_EQ(DevicePasswordStore(dir.file("passwords")).find("hub1.7"), "");
    // No password may appear in any captured log line.
    for (const auto& line : log.lines())
        for (const char* secret : {"two", "three", "waiting"})
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
}

TEST_F(SettingsFixture, PasswordKeyFollowsQualification)
{
    app.qualifyByInterface = true;
    // connection() sets no interface, so the record is built here with "eth0". With
    // qualifyByInterface the password key becomes "hub1|eth0.7".
    ConnectionEvent e;
    e.connectionId = 1;
    e.state = 3;
    e.serverName = "hub1";
    e.interfaceName = "eth0";
    EventBus::postPayload(EVT_CONNECTION_STATE, e);
    dispatch();
    device(1, 7, 1);
    postText(EVT_SAVE_DEVICE_PASSWORD, 7, 1, "pw");
    bindAck(7, 1, 0);
    EXPECT_EQ(DevicePasswordStore(dir.file("passwords")).find("hub1|eth0.7"), "pw");
    EXPECT_EQ(app.getPresavedPassword(7, 2), "");  // no such connection
}

// ---- hooks and custom events ---------------------------------------------------------------------

TEST_F(SettingsFixture, CustomEventWordsPostPortRequests)
{
    connection(1, 3);
    device(1, 7, 1);
    // Lowercase "port=on" and "port=off" switch power. "Port=on" is not one of the words and goes
    // to the server as text, as do texts with placeholders: $VENDOR_ID$ and $PRODUCT_ID$ become
    // four hex digits, while $ADDRESS$ and $SERVER_SERIAL$ stay as written.
    for (const char* t : {"power_cycle_port", "claim_port", "release_port", "port=on", "port=off", "Port=on",
                          "id $VENDOR_ID$:$PRODUCT_ID$ at $ADDRESS$ $SERVER_SERIAL$"})
        postText(EVT_CUSTOM_EVENT, 7, 1, t);
    EXPECT_EQ(more->addresses(EVT_CLAIM_PORT), (std::vector<Device>{{7, 1}}));
    EXPECT_EQ(more->addresses(EVT_RELEASE_PORT), (std::vector<Device>{{7, 1}}));
    EXPECT_EQ(more->addresses(EVT_POWER_CYCLE_PORT), (std::vector<Device>{{7, 1}}));
    // cycle: off, then (a second later) on; then on and off from the words
    // the cycle's off, the two words, then the cycle's delayed on
    ASSERT_TRUE(pumpUntil([&] { return more->of(EVT_PORT_POWER).size() == 4; }));
    std::vector<int> flags;
    for (const PortPowerControlPayload& p : payloads<PortPowerControlPayload>(EVT_PORT_POWER))
        flags.push_back(p.powerOn);
    EXPECT_EQ(flags, (std::vector<int>{0, 1, 0, 1}));
    auto sent = payloads<AddressConnIdStringPayload>(EVT_SEND_CUSTOM_EVENT);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].string, "Port=on");
    EXPECT_EQ(sent[1].string, "id 1a2b:00ff at $ADDRESS$ $SERVER_SERIAL$");

    postText(EVT_CUSTOM_EVENT, 8, 1, "claim_port");  // not listed: nothing
    EXPECT_EQ(more->of(EVT_CLAIM_PORT).size(), 1u);
}

TEST_F(SettingsFixture, PowerCyclePostsOffThenOnAfterASecond)
{
    QualifiedAddressPayload p;
    p.address = 7;
    p.connectionId = 42;  // no connection: both are posted all the same
    auto start = std::chrono::steady_clock::now();
    EventBus::postPayload(EVT_POWER_CYCLE_PORT, p);
    dispatch();
    auto power = payloads<PortPowerControlPayload>(EVT_PORT_POWER);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].powerOn, 0);
    ASSERT_TRUE(pumpUntil([&] { return more->of(EVT_PORT_POWER).size() == 2; }));
    // The 990 ms bound allows for timer granularity around the one-second wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    power = payloads<PortPowerControlPayload>(EVT_PORT_POWER);
    EXPECT_EQ(power[1].powerOn, 1);
    EXPECT_EQ(power[1].address, 7u);
    EXPECT_EQ(power[1].connectionId, 42);
}

TEST_F(SettingsFixture, SetClientHookWritesRemovesAndKeepsCase)
{
    // The text splits at its first "=", so the command keeps "a=b". A name without a leading "/"
    // goes under /Events, and one with it is written where it points.
    postText(EVT_SET_CLIENT_HOOK, 0, 0, "onClientAfterBind.hub1=echo a=b");
    EXPECT_EQ(setting("/Events/onClientAfterBind.hub1"), "echo a=b");
    postText(EVT_SET_CLIENT_HOOK, 0, 0, "/General/Other=5");
    EXPECT_EQ(setting("/General/Other"), "5");
    // Text without "=" changes nothing, and the value REMOVE deletes the entry.
    postText(EVT_SET_CLIENT_HOOK, 0, 0, "no equals sign");
    postText(EVT_SET_CLIENT_HOOK, 0, 0, "onClientAfterBind.hub1=REMOVE");
    EXPECT_EQ(setting("/Events/onClientAfterBind.hub1"), "<absent>");
    app.withConfig([](wxConfigBase* c) { return c->Flush(); });  // the deletion waits for a flush
    EXPECT_EQ(readFile(dir.file("z.ini")).find("[Events]"), std::string::npos);  // the empty group goes too
    // the name keeps its letters; the store itself compares key names ignoring case
    postText(EVT_SET_CLIENT_HOOK, 0, 0, "ONCLIENTAFTERBIND.hub2=loud");
    app.withConfig([](wxConfigBase* c) { return c->Flush(); });
    EXPECT_NE(readFile(dir.file("z.ini")).find("ONCLIENTAFTERBIND.hub2=loud"), std::string::npos);
}

// A hostile serial reaches the shell as one literal word, through the whole road: custom
// event, stored hook, bind, /bin/sh.
TEST_F(SettingsFixture, HostileSerialStaysOneWordInARealShell)
{
    // The real runner replaces the recording one, so hooks go through /bin/sh.
    app.clientHooks = std::make_unique<ClientHookRunner>();
    const std::string out = dir.file("out");
    const std::string canary = dir.file("pwned");
    const wxString serials[] = {
        "it's", "a'b'; touch " + wxString(canary) + "; echo '", "$(touch " + wxString(canary) + ")",
        "`touch " + wxString(canary) + "`", "line1\nline2; touch " + wxString(canary), "${HOME} $HOME \\' \"q\"",
        "a=b;c|d&e>f<g *", "%s %n",
    };
    connection(1, 3);
    // Each serial gets a new address, so each round has its own device and bind.
    uint32_t address = 10;
    for (const wxString& serial : serials) {
        SCOPED_TRACE(std::string(serial.utf8_str()));
        DeviceEvent d;
        d.connectionId = 1;
        d.address = address;
        d.state = 1;
        d.idVendor = 0x1a2b;
        d.idProduct = 0x00ff;
        d.serverSerial = serial;
        d.connectionUUID = kMine;
        d.boundConnectionUUID = kMine;
        postDevice(d);
        // the device-kind key, so one definition per serial replaces the last
        postText(EVT_CUSTOM_EVENT, address, 1,
                 "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=printf %s $SERVER_SERIAL$ > " + wxString(out));
        bindAck(address, 1, 0);
        // Waits up to 30 s for the runner's hooks to finish before the output file is read.
        ASSERT_TRUE(app.clientHooks->waitIdle(std::chrono::seconds(30)));
        // The file holding exactly the serial, quotes, newline and globs included, shows printf
        // got it as one argument. The missing canary shows no embedded command ran.
        EXPECT_EQ(wxString::FromUTF8(readFile(out).c_str()), serial);
        EXPECT_FALSE(wxFileExists(canary));
        ++address;
    }
}

TEST_F(SettingsFixture, HookStatusIsLoggedRaw)
{
    ClientHookRunner runner;
    // The value is the raw wait status, not the exit code: exit 1 gives 256, the code shifted left
    // by 8.
    EXPECT_EQ(runner.execute("/Events/k", "exit 1"), 256);
    EXPECT_TRUE(log.has(wxLOG_Message, "Executed /Events/k \"exit 1\" returned 256"));
    // A "%s" in the command is logged literally, not taken as a format.
    runner.execute("/Events/k", "true 100%s");
    EXPECT_TRUE(log.has(wxLOG_Message, "Executed /Events/k \"true 100%s\" returned 0"));
}

// ---- debug mode ----------------------------------------------------------------------------------

TEST_F(SettingsFixture, DebugToggleNeedsExactlyOneConnection)
{
    // A count of 0 and a count of 2 both refuse, each with its own box. Debug mode stays off and
    // no level is sent to the driver.
    for (size_t n : {0u, 2u}) {
        app.connections = n;
        EventBus::post(EVT_TOGGLE_DEBUG_MODE);
        dispatch();
    }
    EXPECT_FALSE(app.debugMode);
    EXPECT_EQ(singleBoxes(516), (std::vector<wxString>{"Please connect to a server before using Debug Mode",
                                                       "Please connect to only *one* server before using Debug Mode"}));
    EXPECT_TRUE(more->of(EVT_SET_DRIVER_DEBUG_LEVEL).empty());
}

TEST_F(SettingsFixture, DebugOnThenOffSendsOneMarkerAndExtracts)
{
    app.connections = 1;
    // Both paths point into the test directory, so the extraction reads the system log written
    // below.
    app.debugSystemLogPath = dir.file("syslog");
    app.debugExtractPath = dir.file("extract.log");
    EventBus::post(EVT_TOGGLE_DEBUG_MODE);
    dispatch();
    EXPECT_TRUE(app.debugMode);
    // With no dialog shown, the question is logged together with its answer.
    EXPECT_TRUE(log.has(wxLOG_Message, "Debug mode will log USB messages to disk for later analysis.\n\nWould you "
                                       "like to use Debug Mode? -> defaulting to YES"));
    const std::string marker(app.debugStartMarker.utf8_str());
    ASSERT_FALSE(marker.empty());
    EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos);
    // The extract must keep the lines from the "on" line to the "off" line carrying the marker,
    // both included, and drop those before and after.
    writeWholeFile(app.debugSystemLogPath, "before\nzkcl debug on " + marker + ", 1\nusb traffic\nzkcl debug off " +
                                               marker + ", 0\nafter\n");

    EventBus::post(EVT_TOGGLE_DEBUG_MODE);
    // Turning off ends in a box that may come after a delay, so the test pumps until it shows.
    ASSERT_TRUE(pumpUntil([&] { return !more->of(EVT_DISPLAY_SINGLE_MESSAGE_BOX).empty(); }));
    EXPECT_FALSE(app.debugMode);
    auto levels = payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].level, 1);
    EXPECT_EQ(levels[1].level, 0);
    // Both level events carry the same start marker, which the on and off lines in the log share.
    EXPECT_EQ(levels[0].startMarker, levels[1].startMarker);
    EXPECT_EQ(more->of(EVT_DEBUG_FINISHED).size(), 1u);
    EXPECT_EQ(readFile(app.debugExtractPath),
              "zkcl debug on " + marker + ", 1\nusb traffic\nzkcl debug off " + marker + ", 0\n");
    EXPECT_EQ(singleBoxes(2052),
              std::vector<wxString>{"Debugging information can be found on this machine in /tmp/quillfathom_driver.log"});
}

// ---- settings toggles and small handlers -----------------------------------------------------------

TEST_F(SettingsFixture, DiscoveryTogglesFlipAndStartOrStop)
{
    struct Case {
        int event;
        const char* key;
        bool after;
    } cases[] = {
        {EVT_TOGGLE_AUTOFIND, "/General/AutoFind", true},
        {EVT_TOGGLE_AUTOFIND, "/General/AutoFind", false},
        {EVT_TOGGLE_REVERSE_LOOKUP, "/General/ReverseLookup", true},
        {EVT_TOGGLE_SSL_REVERSE_LOOKUP, "/General/SSLReverseLookup", true},
        {EVT_TOGGLE_SSL_REVERSE_LOOKUP, "/General/SSLReverseLookup", false},
        {EVT_AUTOFIND_OFF, "/General/AutoFind", false},
        {EVT_AUTOFIND_OFF, "/General/AutoFind", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        more->events.clear();
        EventBus::post(c.event);
        dispatch();
        // The services are switched at once, not through the bus (without a manager here,
        // the setting alone, which the toggles read in its place).
        EXPECT_TRUE(more->of(EVT_LOOKUP_CONTROL).empty());
        // The default is the opposite of the expected value, so an absent key cannot pass. The two
        // AutoFind-off rows show that turning off twice stays off.
        EXPECT_EQ(app.getConfigBool(c.key, !c.after), c.after);
    }
}

// A lock of the global file that refuses what a handler would store first: nothing is
// stored (not even the writes the store would take) and nothing acts. Without a lock, a
// user's file that cannot be written refuses nothing: the values are in force for the
// run and the handler acts.
TEST_F(SettingsFixture, LockedSettingRefusesTheWholeChangeAndNothingActs)
{
    struct Case {
        const char* name;
        const char* locks;  // the global file's text
        bool unwritable;    // the user's file in a directory that is not there
        std::function<void()> post;
        std::vector<std::pair<wxString, wxString>> settings;  // read after it
        int acts;                                             // EVT_USE_DEVICE or EVT_PERFORM_STOP_USING_DEVICE
        int actId;
    };
    connection(1, 3);
    // The lambda only posts; the loop dispatches after each post.
    auto clear = [] {
        ClearAutoUsePayload p;
        p.scope = "*";
        EventBus::postPayload(EVT_CLEAR_AUTO_USE, p);
    };
    auto stop = [this] { postAddress(EVT_STOP_USING_DEVICE, 7, 1); };
    // Lock lines in the global file's text are written as "!key=value" under their group. In
    // "device, another level locked" the whole toggle is refused, leaving D absent, because it
    // would have to zero the locked DP. A stop under All locked at "1" is refused, while one under
    // All locked at "0" goes ahead.
    const std::vector<Case> cases = {
        {"all off", "[AutoShare]\n!All=0\n", false, [] { EventBus::post(EVT_TOGGLE_AUTO_USE_ALL); },
         {{"/AutoShare/All", "0"}}, 0, EVT_USE_DEVICE},
        {"all on", "[AutoShare]\n!All=1\n", false, [] { EventBus::post(EVT_TOGGLE_AUTO_USE_ALL); },
         {{"/AutoShare/All", "1"}}, 0, EVT_USE_DEVICE},
        {"server", "[AutoShare]\n!hub1=0\n", false, [] { EventBus::postString(EVT_AUTO_USE_HUB, "hub1"); },
         {{"/AutoShare/hub1", "0"}}, 0, EVT_USE_DEVICE},
        // The device rule could be stored, but the zero of the device-on-port rule not.
        {"device, another level locked", "[AutoShare]\n!hub1.255.6699.7=1\n", false,
         [this] { postAddress(EVT_AUTO_USE_DEVICE, 7, 1); }, {{kD, "<absent>"}, {kDP, "1"}}, 0, EVT_USE_DEVICE},
        {"clear under a rule locked on", "[AutoShare]\n!All=1\n", false, clear,
         {{"/AutoShare/All", "1"}, {kP, "1"}}, 0, EVT_USE_DEVICE},
        {"clear under a rule locked off", "[AutoShare]\n!All=0\n", false, clear,
         {{"/AutoShare/All", "0"}, {kP, "<absent>"}}, 0, EVT_USE_DEVICE},
        // A stop would leave the rule on that takes the device straight back.
        {"stop under all locked on", "[AutoShare]\n!All=1\n", false, stop, {{"/AutoShare/All", "1"}}, 0,
         EVT_PERFORM_STOP_USING_DEVICE},
        {"stop under all locked off", "[AutoShare]\n!All=0\n", false, stop, {{"/AutoShare/All", "0"}}, 1,
         EVT_PERFORM_STOP_USING_DEVICE},
        // No lock, and the file cannot be written: each acts as it would with a file.
        {"all, unwritable file", "", true, [] { EventBus::post(EVT_TOGGLE_AUTO_USE_ALL); },
         {{"/AutoShare/All", "1"}}, 1, EVT_USE_DEVICE},
        {"server, unwritable file", "", true, [] { EventBus::postString(EVT_AUTO_USE_HUB, "hub1"); },
         {{"/AutoShare/hub1", "1"}}, 1, EVT_USE_DEVICE},
        {"device, unwritable file", "", true, [this] { postAddress(EVT_AUTO_USE_DEVICE, 7, 1); },
         {{kD, "1"}, {kDP, "0"}, {kP, "0"}}, 1, EVT_USE_DEVICE},
        {"stop, unwritable file", "", true, stop, {{kP, "0"}}, 1, EVT_PERFORM_STOP_USING_DEVICE},
        {"reverse on, unwritable file", "", true,
         [this] { EXPECT_TRUE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, true)); },
         {{"/General/ReverseLookup", "1"}}, 0, EVT_USE_DEVICE},
    };
    const std::string local = dir.file("locked-local.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWholeFile(local, "");
        // app.config is held as a raw pointer, so the old store is deleted before a new
        // ConfigStore takes its place for each case.
        delete app.config;
        // The unwritable cases name a file inside a directory that does not exist, and they carry
        // no lock text.
        const std::string path = c.unwritable ? dir.file("missing") + "/local.ini" : local;
        app.config = new ConfigStore(wxString::FromUTF8(path), "", wxString::FromUTF8(dir.file("locks.ini")),
                                     c.locks);
        // Port 7's rule is set each round so the clear and the stop have a rule to remove.
        app.writeConfigString(kP, "1");
        // Use cases need the device free (state 1), and stop cases need it in use (state 3).
        device(1, 7, c.actId == EVT_USE_DEVICE ? 1 : 3);
        // A use waiting for the device ends with a stop, and only with one that goes ahead.
        app.pendingUses.clear();
        QualifiedAddressPayload waiting;
        waiting.address = 7;
        waiting.connectionId = 1;
        // This pending use stays after a refused stop and is dropped by one that goes ahead, as
        // checked below.
        app.pendingUses.push_back(waiting);
        rec->events.clear();
        c.post();
        dispatch();
        for (const auto& kv : c.settings)
            EXPECT_EQ(setting(kv.first), kv.second) << kv.first;
        EXPECT_EQ(int(rec->of(c.actId).size()), c.acts);
        if (c.actId == EVT_PERFORM_STOP_USING_DEVICE) {
            EXPECT_EQ(app.pendingUses.size(), c.acts ? 0u : 1u);
        }
    }
    app.pendingUses.clear();
}

TEST_F(SettingsFixture, RenameSendsSerialOnlyWhenQualified)
{
    connection(1, 3);
    DeviceEvent d;
    d.connectionId = 1;
    d.address = 7;
    d.state = 1;
    d.idVendor = 0x1a2b;
    d.idProduct = 0x00ff;
    d.deviceSerial = "DS1";
    postDevice(d);
    // The first rename goes out without a serial. After QualifyNicknameBySerial is set, DS1 goes
    // with it. An unlisted address or an unknown connection posts nothing, so two nicknames go out
    // in all.
    postText(EVT_DEVICE_RENAME, 7, 1, "Printer");
    app.writeConfigBool("/General/QualifyNicknameBySerial", true);
    postText(EVT_DEVICE_RENAME, 7, 1, "Printer 2");
    postText(EVT_DEVICE_RENAME, 8, 1, "unlisted");
    postText(EVT_DEVICE_RENAME, 7, 2, "no connection");
    auto nicks = payloads<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
    ASSERT_EQ(nicks.size(), 2u);
    EXPECT_EQ(nicks[0].deviceSerial, "");
    EXPECT_EQ(nicks[0].nickname, "Printer");
    EXPECT_EQ(nicks[0].idVendor, 0x1a2b);
    EXPECT_EQ(nicks[0].idProduct, 0x00ff);
    EXPECT_EQ(nicks[1].deviceSerial, "DS1");
    EXPECT_EQ(nicks[1].nickname, "Printer 2");
}

TEST_F(SettingsFixture, ComPortNameIsStoredForListedConnectionsOnly)
{
    connection(1, 3);
    // A listed connection stores the name even for an address never posted as a device. The empty
    // text overwrites it but keeps the entry, and connection 9, not listed, gets no record.
    postText(EVT_SET_DEVICE_COM_PORT, 7, 1, "ttyUSB0");
    postText(EVT_SET_DEVICE_COM_PORT, 7, 1, "");
    postText(EVT_SET_DEVICE_COM_PORT, 5, 9, "ttyUSB1");
    // The lock is held to the end of the test, covering every read of connectionStates below.
    wxMutexLocker lock(app.dataMutex);
    ASSERT_EQ(app.connectionStates.count(1), 1u);
    EXPECT_EQ(app.connectionStates[1]->comPortNames.size(), 1u);
    EXPECT_EQ(app.connectionStates[1]->comPortNames[7], "");
    EXPECT_EQ(app.connectionStates.count(9), 0u);
}

TEST_F(SettingsFixture, ClearAutoUseOnlyForStar)
{
    app.writeConfigString("/AutoShare/All", "1");
    app.writeConfigString("/AutoShare/hub1.7", "1");
    ClearAutoUsePayload p;
    // Any scope other than "*" leaves every rule in place. "*" deletes them all, and the
    // [AutoShare] group leaves the file too.
    p.scope = "hub1";
    EventBus::postPayload(EVT_CLEAR_AUTO_USE, p);
    dispatch();
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    p.scope = "*";
    EventBus::postPayload(EVT_CLEAR_AUTO_USE, p);
    dispatch();
    EXPECT_EQ(setting("/AutoShare/All"), "<absent>");
    EXPECT_EQ(setting("/AutoShare/hub1.7"), "<absent>");
    EXPECT_EQ(readFile(dir.file("z.ini")).find("AutoShare"), std::string::npos);
}

TEST_F(SettingsFixture, ClientAndUserCommands)
{
    struct Case {
        const char* text;
        const char* driver;  // the driver command posted, or null
        bool trace;
    } cases[] = {
        {"driver,abc", "abc", false}, {"DRIVER,", nullptr, false},        {"USER,traceMsgs=on", nullptr, true},
        {"user,TRACEMSGS=OFF", nullptr, true}, {"user,traceMsgs=off", nullptr, false}, {"other,x", nullptr, false},
    };
    // The rows depend on their order, because traceMsgs carries over from one to the next. The
    // prefix ignores case, and an empty driver command posts nothing. The option after "user," is
    // matched as written, so "TRACEMSGS=OFF" leaves the flag on from the row before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        more->events.clear();
        StringPayload p;
        p.string = c.text;
        EventBus::postPayload(EVT_CLIENT_COMMAND, p);
        dispatch();
        // Two dispatches, as in postText, so a driver command the handler posts is recorded.
        dispatch();
        auto drv = more->of(EVT_DRIVER_COMMAND);
        ASSERT_EQ(drv.size(), c.driver ? 1u : 0u);
        if (c.driver) {
            EXPECT_EQ(drv[0]->GetString(), c.driver);
        }
        EXPECT_EQ(app.traceMsgs, c.trace);
    }
}

TEST_F(SettingsFixture, IgnoreDeviceIsRelayed)
{
    IgnoreDevicePayload p;
    p.idVendor = 0x1a2b;
    p.connectionId = 3;
    p.deviceSerial = "S";
    EventBus::postPayload(EVT_IGNORE_DEVICE, p);
    dispatch();
    // The relayed payload must carry the fields set here unchanged.
    auto relayed = payloads<IgnoreDevicePayload>(EVT_PERFORM_IGNORE_DEVICE);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].idVendor, 0x1a2b);
    EXPECT_EQ(relayed[0].connectionId, 3);
    EXPECT_EQ(relayed[0].deviceSerial, "S");
}

// With the serial as server part, a hook keyed by "$SERVER_SERIAL$" is found by the
// lookups, and an "=" in the serial cannot split the definition early.
TEST_F(SettingsFixture, SerialInHookKeyMatchesLookupAndCannotSplitTheDefinition)
{
    // With names off, the serial is the server part, so $SERVER_SERIAL$ in the hook name must
    // expand to the key the lookups build from the serial.
    app.qualifyByName = false;
    app.clientHooks = std::make_unique<ClientHookRunner>();
    const std::string out = dir.file("out"), canary = dir.file("pwned");
    // The serial holds "=" followed by a command, so a split made after expansion would cut the
    // definition inside the serial and run touch.
    const wxString serial = "x=touch " + wxString(canary) + ";";
    connection(1, 3);
    DeviceEvent d;
    d.connectionId = 1;
    d.address = 7;
    d.state = 1;
    d.serverSerial = serial;
    d.connectionUUID = kMine;
    d.boundConnectionUUID = kMine;
    postDevice(d);
    // the connection record's serial decides the server part of the lookups
    {
        wxMutexLocker lock(app.dataMutex);
        app.connectionStates[1]->connectionEvent->serverSerial = serial;
    }
    postText(EVT_CUSTOM_EVENT, 7, 1, "onClientAfterBind.$SERVER_SERIAL$=printf %s $SERVER_SERIAL$ > " + wxString(out));
    bindAck(7, 1, 0);
    ASSERT_TRUE(app.clientHooks->waitIdle(std::chrono::seconds(30)));
    // The output holds the whole serial and no canary exists, so the key matched and the
    // definition was split before the serial went in.
    EXPECT_EQ(wxString::FromUTF8(readFile(out).c_str()), serial);
    EXPECT_FALSE(wxFileExists(canary));
}
