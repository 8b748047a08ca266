// The failure policy of a refused use, the key encoding of server texts and the keys built
// from them: pure functions, tested as tables.
#include "deviceuse/BindFailurePolicy.h"
#include "deviceuse/DeviceUseKeys.h"
#include "deviceuse/UseRequestPolicy.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>

namespace {

using P = BindFailurePolicy;
using K = DeviceUseKeys;
using Rules = std::array<bool, K::RuleLevelCount>;

// Rule arrays in the order DP, D, P, SRV, A.
const Rules kNone{};
// Each array sets one level in the order above: kDeviceRule is D, kServerRule is SRV and kAllRule
// is A. kZeroDevice covers the three device levels DP, D and P, and kZeroAllFive covers every
// level.
const Rules kDeviceRule{false, true, false, false, false};
const Rules kServerRule{false, false, false, true, false};
const Rules kAllRule{false, false, false, false, true};
const Rules kZeroDevice{true, true, true, false, false};
const Rules kZeroAllFive{true, true, true, true, true};

// One row holds the bind result and the facts fed in (listed, rules on, KeepAutoUse, a saved
// password that may go out). It then holds the expected retry, the levels zeroed, the report and
// whether the password counts as wrong.
struct PolicyCase {
    const char* name;
    int32_t result;
    bool listed;
    Rules rules;
    bool keep;
    bool savedMay;
    P::Retry retry;
    Rules zero;
    P::Report report;
    // True in this table only for the result-7 rows where no saved password may go out.
    bool wasWrong;
};

// Result 4 reports NotAuthorizedBox with a device rule or no rule, but only a log line when the
// server or all rule covers the device. KeepAutoUse turns results 4, 6, 7 and 9 into AfterRefusal
// with nothing zeroed. A saved password that may be sent wins over rules, KeepAutoUse and even an
// unlisted device.
const PolicyCase kPolicy[] = {
    // result 1: retried while a rule covers the device, whatever KeepAutoUse says
    {"1 server rule", 1, true, kServerRule, false, false, P::Retry::AfterServerError, kNone, P::Report::None, false},
    {"1 server rule keep", 1, true, kServerRule, true, false, P::Retry::AfterServerError, kNone, P::Report::None, false},
    {"1 no rule", 1, true, kNone, false, false, P::Retry::None, kNone, P::Report::ErrorBox, false},
    {"1 not listed", 1, false, kAllRule, false, false, P::Retry::None, kNone, P::Report::ErrorBox, false},
    // result 4: device keys off; the server and all-devices keys stay on
    {"4 all rule", 4, true, kAllRule, false, false, P::Retry::None, kZeroDevice, P::Report::UnauthorizedHubLog, false},
    {"4 server rule", 4, true, kServerRule, false, false, P::Retry::None, kZeroDevice, P::Report::UnauthorizedHubLog,
     false},
    {"4 device rule", 4, true, kDeviceRule, false, false, P::Retry::None, kZeroDevice, P::Report::NotAuthorizedBox,
     false},
    {"4 no rule", 4, true, kNone, false, false, P::Retry::None, kNone, P::Report::NotAuthorizedBox, false},
    {"4 keep", 4, true, kDeviceRule, true, false, P::Retry::AfterRefusal, kNone, P::Report::None, false},
    // results 6 and 7 without a password that may be sent: every rule off, ask for one
    {"6 server rule", 6, true, kServerRule, false, false, P::Retry::None, kZeroAllFive, P::Report::RequestPassword,
     false},
    {"7 device rule", 7, true, kDeviceRule, false, false, P::Retry::None, kZeroAllFive, P::Report::RequestPassword,
     true},
    {"6 keep", 6, true, kServerRule, true, false, P::Retry::AfterRefusal, kNone, P::Report::None, false},
    {"7 no rule", 7, true, kNone, false, false, P::Retry::None, kNone, P::Report::RequestPassword, true},
    // ... and with one: it goes out, no rule changes
    {"6 saved, rule", 6, true, kServerRule, false, true, P::Retry::None, kNone, P::Report::SendSavedPassword, false},
    {"7 saved, keep", 7, true, kAllRule, true, true, P::Retry::None, kNone, P::Report::SendSavedPassword, false},
    {"6 saved, unlisted", 6, false, kNone, false, true, P::Retry::None, kNone, P::Report::SendSavedPassword, false},
    // reserved and unknown results change only the rules
    {"2 rule", 2, true, kDeviceRule, false, false, P::Retry::None, kZeroAllFive, P::Report::None, false},
    {"3 no rule", 3, true, kNone, false, false, P::Retry::None, kNone, P::Report::None, false},
    {"9 keep", 9, true, kDeviceRule, true, false, P::Retry::AfterRefusal, kNone, P::Report::None, false},
};

}  // namespace

TEST(BindFailurePolicy, DecisionPerResultRuleAndSetting)
{
    for (const PolicyCase& c : kPolicy) {
        SCOPED_TRACE(c.name);
        P::Input in;
        in.result = c.result;
        in.deviceListed = c.listed;
        // An unlisted device is fed no rules at all, so the rule arrays in rows such as "1 not
        // listed" have no effect: for those rows the result alone decides.
        in.rulesOn = c.listed ? c.rules : Rules{};
        in.keepAutoUse = c.keep;
        in.savedPasswordMaySend = c.savedMay;
        P::Decision d = P::decide(in);
        EXPECT_EQ(d.retry, c.retry);
        EXPECT_EQ(d.zeroKeys, c.zero);
        EXPECT_EQ(d.report, c.report);
        EXPECT_EQ(d.passwordWasWrong, c.wasWrong);
    }
}

// A device another client holds is asked for all the same: the server decides, and may
// answer that the use waits until the device is free.
TEST(UseRequestPolicy, OnlyADeviceHeldHereOrAUseOnItsWayFoldsTheRequest)
{
    using U = UseRequestPolicy;
    struct Case {
        const char* name;
        bool listed, inUse, boundHere, underWay, withPassword;
        U::Outcome outcome;
    } const cases[] = {
        {"free", true, false, false, false, false, U::Outcome::Start},
        {"not listed", false, false, false, false, false, U::Outcome::NotListed},
        {"not listed, password", false, false, false, false, true, U::Outcome::NotListed},
        {"held here", true, true, true, false, false, U::Outcome::Held},
        {"held here, password", true, true, true, false, true, U::Outcome::Held},
        {"held here and on its way", true, true, true, true, false, U::Outcome::Held},
        {"held by another", true, true, false, false, false, U::Outcome::Start},
        {"held by another, password", true, true, false, false, true, U::Outcome::Start},
        {"held by another, on its way", true, true, false, true, false, U::Outcome::UnderWay},
        // the identities agree on a record that says free: nothing is held
        {"bound here, free", true, false, true, false, false, U::Outcome::Start},
        {"on its way", true, false, false, true, false, U::Outcome::UnderWay},
        // a password use is the user's own request; a plain use on its way would be refused
        {"on its way, password", true, false, false, true, true, U::Outcome::Start},
        {"free, password", true, false, false, false, true, U::Outcome::Start},
    };
    // The rows fix a precedence. NotListed comes first, whatever else is set. Held follows, when
    // the device is in use and bound here. UnderWay applies only to a plain use. Start covers the
    // rest, including a device held by another client.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        U::Input in;
        in.deviceListed = c.listed;
        in.inUse = c.inUse;
        in.boundHere = c.boundHere;
        in.underWay = c.underWay;
        in.withPassword = c.withPassword;
        EXPECT_EQ(U::decide(in), c.outcome);
    }
}

TEST(UseRequestPolicy, AUseIsOnItsWayUntilItsLifetimeAfterTheBindEnds)
{
    using U = UseRequestPolicy;
    // t0 lies an hour after the clock's epoch, so t0 minus one second is still a valid time point
    // for the negative row.
    const U::Clock::time_point t0{std::chrono::hours(1)};
    const struct {
        U::Clock::duration later;
        bool underWay;
    } cases[] = {
        {std::chrono::seconds(0), true},
        {U::kUnderWayLifetime - std::chrono::milliseconds(1), true},
        {U::kUnderWayLifetime, false},
        {std::chrono::hours(5), false},
        {-std::chrono::seconds(1), false},  // a start in the future is no start
    };
    // The lifetime bound is exclusive: one millisecond short of kUnderWayLifetime is still under
    // way, but kUnderWayLifetime itself is not. A check time before the start is not under way
    // either.
    for (const auto& c : cases)
        EXPECT_EQ(U::stillUnderWay(t0, t0 + c.later), c.underWay)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.later).count() << " ms";
    // Hooks still running: however long they take
    EXPECT_TRUE(U::stillUnderWay(U::kHooksRunning, t0 + std::chrono::hours(5)));
}

TEST(BindFailurePolicy, SavedPasswordGoesOutOncePerAttempt)
{
    struct Case {
        bool have, sent;
        int32_t result;
        bool may;
    } cases[] = {
        {false, false, 6, false},
        {true, false, 6, true},
        {true, false, 7, true},
        {true, true, 7, false},
        // a server that answers the password bind with "needed" again gets no second copy
        {true, true, 6, false},
        {true, true, 1, true},
    };
    // Nothing saved never sends, and a saved password not yet sent goes out on result 6 or 7. Once
    // it was sent, results 6 and 7 refuse a second copy, while result 1 still allows one.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.have << c.sent << c.result);
        EXPECT_EQ(P::savedPasswordMaySend(c.have, c.sent, c.result), c.may);
    }
}

TEST(BindFailurePolicy, DelaysFromSettingText)
{
    struct Case {
        const char* text;
        int retry, autoUse;
    } cases[] = {
        {"2", 2, 2}, {"0", 2, 0}, {"5", 5, 5}, {"", 2, 0}, {"abc", 2, 0}, {"7s", 7, 7}, {"-3", 2, 0}, {" 4", 4, 4},
    };
    // Both parsers read leading digits, stop at the first other character ("7s" gives 7) and
    // accept a leading space. Empty, non-numeric, zero and negative texts fall back to 2 for the
    // retry delay but give 0 for the auto-use delay, so "0" means no delay only for auto-use.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(P::retryDelaySeconds(c.text), c.retry);
        EXPECT_EQ(P::autoUseDelaySeconds(c.text), c.autoUse);
    }
}

TEST(DeviceUseKeys, EncodeKeyPart)
{
    struct Case {
        wxString in, out;
    } cases[] = {
        {"hub1", "hub1"},
        {"hub.local", "hub.local"},
        {"hub-2 (office)", "hub-2 (office)"},
        {"", ""},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a..b.c", "a%2E%2Eb.c"},
        {"../General/AdminMode", "%2E%2E%2FGeneral%2FAdminMode"},
        {"x\n[General]\nAdminMode=1", "x%0A[General]%0AAdminMode%3D1"},
        {"a=b", "a%3Db"},
        {"cr\rtab\t", "cr%0Dtab%09"},
        {"50%", "50%25"},
        {" a b ", "%20a b%20"},
        {"a|eth0", "a%7Ceth0"},
        {"back\\slash", "back%5Cslash"},
        {wxString::FromUTF8("Büro"), wxString::FromUTF8("Büro")},
    };
    // These are encoded: '/', control characters, '=', '%', '|', '\\', a leading or trailing
    // space, and dots in a run of two or more or making up the whole text. These are kept: single
    // dots inside a name, inner spaces, brackets, parentheses, '-' and non-ASCII letters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.utf8_string());
        EXPECT_EQ(K::encodeKeyPart(c.in), c.out);
    }
    // different texts stay different keys
    EXPECT_NE(K::encodeKeyPart("a/b"), K::encodeKeyPart("a%2Fb"));
}

TEST(DeviceUseKeys, ServerPartQualification)
{
    // The fourth argument picks the name over the serial. The fifth appends "|" and the interface,
    // but only when the interface text is not empty. Each piece is encoded alone and the joining
    // "|" is not, as the last line shows.
    EXPECT_EQ(K::serverPart("hub1", "SER1", "eth0", true, false), "hub1");
    EXPECT_EQ(K::serverPart("hub1", "SER1", "eth0", false, false), "SER1");
    EXPECT_EQ(K::serverPart("hub1", "SER1", "eth0", true, true), "hub1|eth0");
    EXPECT_EQ(K::serverPart("hub1", "SER1", "", true, true), "hub1");
    EXPECT_EQ(K::serverPart("h/1", "S/1", "e/0", false, true), "S%2F1|e%2F0");
}

TEST(DeviceUseKeys, RuleAndHookKeys)
{
    // The numbers are written in decimal and unpadded. DevicePort is server, two ids and port;
    // Device drops the port, and Port keeps only server and port. The 65535 and 4294967295 case
    // shows the full ranges printed whole.
    K::RuleKeys r = K::ruleKeys("hub1", 16, 5, 7);
    EXPECT_EQ(r[K::DevicePort], "/AutoShare/hub1.16.5.7");
    EXPECT_EQ(r[K::Device], "/AutoShare/hub1.16.5");
    EXPECT_EQ(r[K::Port], "/AutoShare/hub1.7");
    EXPECT_EQ(r[K::Server], "/AutoShare/hub1");
    EXPECT_EQ(r[K::All], "/AutoShare/All");
    EXPECT_EQ(K::ruleKeys("h", 65535, 0, 4294967295u)[K::DevicePort], "/AutoShare/h.65535.0.4294967295");

    // Hook keys run from most specific to server-wide. The first holds vendor and product as four
    // lowercase hex digits, then port and server. The second keeps only the two ids, and the third
    // only the server.
    K::HookKeys h = K::hookKeys(K::BeforeBind, "hub1", 0x1a2b, 0x00ff, 3);
    EXPECT_EQ(h[0], "/Events/onClientBeforeBind.1a2b.00ff.3.hub1");
    EXPECT_EQ(h[1], "/Events/onClientBeforeBind.1a2b.00ff");
    EXPECT_EQ(h[2], "/Events/onClientBeforeBind.hub1");
    EXPECT_EQ(K::hookKeys(K::AfterUnbind, "s", 1, 2, 0)[2], "/Events/onClientAfterUnbind.s");
    EXPECT_EQ(K::hookKeys(K::BeforeUnbind, "s", 1, 2, 0)[1], "/Events/onClientBeforeUnbind.0001.0002");
    EXPECT_EQ(K::hookKeys(K::AfterBind, "s", 1, 2, 9)[0], "/Events/onClientAfterBind.0001.0002.9.s");
}

// Whatever a server calls itself, a rule write lands in one entry of [AutoShare] and
// nowhere else, and reads back from the same key after the file is reopened.
TEST(DeviceUseKeys, HostileServerNamesCannotReachOtherKeys)
{
    const wxString names[] = {
        "../General/AdminMode",
        "..",
        ".",
        "x\n[General]\nAdminMode=1",
        "x\r\nAdminMode=1",
        "/General/AdminMode",
        "a=b",
        "[General]",
        "#comment",
        ";comment",
        " lead and trail ",
        "\\",
        "%HOME%$HOME",
    };
    // Each name gets a fresh directory and file, so the counts below see that one write alone.
    for (const wxString& name : names) {
        SCOPED_TRACE(name.utf8_string());
        TempDir dir;
        wxString path = wxString::FromUTF8(dir.file("k.ini"));
        // With names chosen and no interface, the encoded name is the whole server part.
        wxString part = K::serverPart(name, "", "", true, false);
        wxString key = K::ruleKeys(part, 1, 2, 3)[K::Server];
        {
            // The inner scope ends the first wxFileConfig, so its write is on disk before the
            // second one parses the file.
            wxFileConfig cfg(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
            ASSERT_TRUE(cfg.Write(key, "1"));
            cfg.Flush();
        }
        wxFileConfig cfg(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
        EXPECT_FALSE(cfg.HasEntry("/General/AdminMode")) << readWholeFile(dir.file("k.ini"));
        // GetNumberOfGroups(true) counts recursively, so a count of one means only [AutoShare]
        // exists. A name that opened another group or reached /General would raise a count.
        EXPECT_EQ(cfg.GetNumberOfGroups(true), 1u) << readWholeFile(dir.file("k.ini"));
        EXPECT_EQ(cfg.GetNumberOfEntries(true), 1u) << readWholeFile(dir.file("k.ini"));
        wxString value;
        EXPECT_TRUE(cfg.Read(key, &value)) << readWholeFile(dir.file("k.ini"));
        EXPECT_EQ(value, "1");
    }
}
