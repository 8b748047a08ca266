// The LIST body and the XML client state: exact texts for a table of device states, rule
// marks and levels, the exact document for a small table, a parse-back of the document,
// and the application's own report functions over its live table.
#include "AppFixture.h"

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "deviceuse/ConnectionState.h"
#include "deviceuse/DeviceReports.h"
#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Short form for building wxString values from UTF-8 literals.
wxString u8(const char* text)
{
    return wxString::FromUTF8(text);
}

std::string utf8(const wxString& s)
{
    // The string takes the buffer's length rather than searching for a NUL, so the whole UTF-8
    // encoding is compared byte for byte.
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// Settings as a plain map: a key that is absent does not exist.
struct Settings {
    std::map<wxString, wxString> values;
    DeviceReports::SettingReader reader() const
    {
        // The lambda captures `this`, so the Settings must outlive every call through the reader.
        // A missing key returns false and leaves `value` untouched.
        return [this](const wxString& key, wxString& value) {
            auto it = values.find(key);
            if (it == values.end())
                return false;
            value = it->second;
            return true;
        };
    }
};

// Runs the C library in UTC while in scope, so connection times print the same everywhere.
class UtcZone {
public:
    // Saves any existing TZ, forces UTC0 and calls tzset so the C library reads the new zone at
    // once.
    UtcZone()
    {
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        if (hadTz)
            previous = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcZone()
    {
        // Restores the saved TZ, or removes it if there was none, then calls tzset again so later
        // tests see the machine's zone.
        if (hadTz)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadTz = false;
    std::string previous;
};

// Sixteen consecutive byte values starting at `first`, e.g. bytesFrom(16) gives 16..31.
std::array<uint8_t, 16> bytesFrom(uint8_t first)
{
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A connected hub record: state 3, port 17602, serial "S" plus the name, and uuid bytes 0..15, the
// same uuid that device() gives as its connectionUUID.
ConnectionEvent hub(uint16_t id, const wxString& name, const wxString& hostname, const wxString& host)
{
    ConnectionEvent c;
    c.connectionId = id;
    c.serverName = name;
    c.hostname = hostname;
    c.host = host;
    c.serverSerial = "S" + name;
    c.port = 17602;
    c.state = 3;
    c.uuid = bytesFrom(0);
    return c;
}

// A present, free device of connection `id` seen through the connection with uuid 0..15.
DeviceEvent device(uint16_t id, uint32_t address, const wxString& product)
{
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.product = product;
    d.vendor = "ACME";
    // 0x0781 and 0x5567 are 1921 and 21863 in decimal, the numbers the rule keys and the XML below
    // use.
    d.idVendor = 0x0781;
    d.idProduct = 0x5567;
    d.state = DeviceEvent::StatePresent;
    d.connectionUUID = bytesFrom(0);
    return d;
}

// In use by this client: client id "me" and bound to the same connection uuid it is seen through.
DeviceEvent usedByUs(DeviceEvent d)
{
    d.state = DeviceEvent::StatePresent | DeviceEvent::StateInUse;
    d.clientId = "me";
    d.boundConnectionUUID = d.connectionUUID;
    return d;
}

// In use by another client and bound to a different uuid, bytes 16..31.
DeviceEvent usedByOther(DeviceEvent d, const wxString& clientId)
{
    d.state = DeviceEvent::StatePresent | DeviceEvent::StateInUse;
    d.clientId = clientId;
    d.boundConnectionUUID = bytesFrom(16);
    return d;
}

// One table entry owning its state, with devices added oldest first as the table adds them.
struct Entry {
    explicit Entry(const ConnectionEvent& c, const wxString& part, const wxString& ip = wxString())
    {
        // Default member initialisers run before this body, so `state` already holds a
        // ConnectionState. server.state points into it, and the unique_ptr keeps that address
        // stable if the Entry is moved.
        state->connectionEvent = std::make_unique<ConnectionEvent>(c);
        server.state = state.get();
        server.serverPart = part;
        server.ip = ip;
    }
    Entry& add(const DeviceEvent& d)
    {
        // Returns the entry so additions can chain, oldest first.
        state->applyDeviceRecord(d);
        return *this;
    }
    std::unique_ptr<ConnectionState> state = std::make_unique<ConnectionState>();
    DeviceReports::Server server;
};

wxString listOf(const std::vector<const Entry*>& entries, const Settings& settings = Settings())
{
    // The Server values are copied in the given order, which is the order the report prints.
    std::vector<DeviceReports::Server> servers;
    for (const Entry* e : entries)
        servers.push_back(e->server);
    return DeviceReports::deviceListText(servers, settings.reader());
}

}  // namespace

// ---- the LIST body ------------------------------------------------------------------------

TEST(DeviceListText, EmptyTableGivesEmptyText)
{
    // No servers give no text at all, not even a newline.
    EXPECT_EQ(listOf({}), "");
}

// One device per row under the server "hub1"; each row pins the whole device line.
TEST(DeviceListText, DeviceLinePerUseState)
{
    struct Case {
        const char* what;
        DeviceEvent device;
        wxString comPort;  // "-" for none
        const char* line;
    };
    // Every case starts from device(1, 5, "Stick"), so only the fields set for that case differ.
    DeviceEvent v4 = usedByOther(device(1, 5, "Stick"), "bob");
    v4.boundConnectionIp = {192, 168, 1, 9};
    // Set only to show that the LIST line leaves the bound client's host name out.
    v4.boundClientHostname = "bobs-pc";  // not part of the LIST line
    DeviceEvent v6 = usedByOther(device(1, 5, "Stick"), "bob");
    v6.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    DeviceEvent hidden = usedByOther(device(1, 5, "Stick"), "bob");
    hidden.boundConnectionIp = {10, 0, 0, 1};
    hidden.hideClientInfo = true;
    DeviceEvent oursHidden = usedByUs(device(1, 5, "Stick"));
    oursHidden.hideClientInfo = true;
    DeviceEvent nick = device(1, 5, "Stick");
    nick.nickname = u8("Drucker \xc3\xbc\xe2\x82\xac");
    DeviceEvent inUseNoClientId = usedByOther(device(1, 5, "Stick"), "");

    const std::vector<Case> cases = {
        {"free", device(1, 5, "Stick"), "-", "   --> Stick (hub1.5) \n"},
        {"ours, hidden flag ignored", oursHidden, "-", "   --> Stick (hub1.5) (In-use by you)\n"},
        {"other over IPv4", v4, "-", "   --> Stick (hub1.5) (In-use by:bob at 192.168.1.9)\n"},
        {"other over IPv6", v6, "-", "   --> Stick (hub1.5) (In-use by:bob at 2001:db8::7)\n"},
        {"other, hidden", hidden, "-", "   --> Stick (hub1.5) (In-use by someone)\n"},
        {"no client id reads as free", inUseNoClientId, "-", "   --> Stick (hub1.5) \n"},
        {"nickname, non-ASCII", nick, "-", "   --> Drucker \xc3\xbc\xe2\x82\xac (hub1.5) \n"},
        {"COM port", usedByUs(device(1, 5, "Modem")), "ttyUSB0", "   --> (ttyUSB0) Modem (hub1.5) (In-use by you)\n"},
        {"empty COM port name", usedByUs(device(1, 5, "Modem")), "", "   --> () Modem (hub1.5) (In-use by you)\n"},
    };
    for (const Case& c : cases) {
        // A fresh entry for each case keeps earlier devices out of the text. The server line shows
        // serverName and then hostname:port; the device key is hostname.address.
        Entry e(hub(1, "Hub", "hub1", "10.0.0.5"), "Hub");
        e.add(c.device);
        // "-" means no COM port entry at all, while an empty name still prints "()" before the
        // product.
        if (c.comPort != "-")
            e.state->comPortNames[5] = c.comPort;
        EXPECT_EQ(utf8(listOf({&e})), std::string("Hub (hub1:17602) \n") + c.line) << c.what;
    }
}

TEST(DeviceListText, ServersAndDevicesInTableOrderNewestDeviceFirst)
{
    Entry a(hub(1, u8("\xc3\x9c" "berhub"), u8("\xc3\xbc" "ber.local"), "10.0.0.5"), "x");
    // The fourth add refreshes address 2. The expected text keeps it between third and first with
    // the new product, so a refreshed device keeps its place and is not moved to the front.
    a.add(device(1, 1, "first")).add(device(1, 2, "second")).add(device(1, 3, "third"));
    DeviceEvent refreshed = device(1, 2, "second again");
    a.add(refreshed);
    // No host name: the host shows in the server line, devices use the 64-bit key.
    ConnectionEvent bare = hub(1, "Bare", "", "192.0.2.1");
    // A port of -1 is printed as it is.
    bare.port = -1;
    Entry b(bare, "y");
    b.add(device(1, 3, "only"));
    // A connection without devices prints only its server line.
    Entry c(hub(7, "Empty", "empty", "192.0.2.2"), "z");

    // Bare's device key 4294967299 is connection id 1 in the upper 32 bits (4294967296) plus
    // address 3.
    EXPECT_EQ(utf8(listOf({&a, &b, &c})), "\xc3\x9c" "berhub (\xc3\xbc" "ber.local:17602) \n"
                                          "   --> third (\xc3\xbc" "ber.local.3) \n"
                                          "   --> second again (\xc3\xbc" "ber.local.2) \n"
                                          "   --> first (\xc3\xbc" "ber.local.1) \n"
                                          "Bare (192.0.2.1:-1) \n"
                                          "   --> only (4294967299) \n"
                                          "Empty (empty:17602) \n");
}

// A rule is on only when its key holds exactly "1"; All marks devices, never servers.
TEST(DeviceListText, RuleMarks)
{
    struct Case {
        std::map<wxString, wxString> settings;
        const char* text;
    };
    // Device 3 (product 21863, vendor 1921) and device 4 on server part "hub".
    const std::vector<Case> cases = {
        {{}, "Hub (hub1:17602) \n   --> B (hub1.4) \n   --> A (hub1.3) \n"},
        {{{"/AutoShare/hub", "1"}}, "Hub (hub1:17602) *\n  *--> B (hub1.4) \n  *--> A (hub1.3) \n"},
        {{{"/AutoShare/All", "1"}}, "Hub (hub1:17602) \n  *--> B (hub1.4) \n  *--> A (hub1.3) \n"},
        {{{"/AutoShare/hub.3", "1"}}, "Hub (hub1:17602) \n   --> B (hub1.4) \n  *--> A (hub1.3) \n"},
        {{{"/AutoShare/hub.21863.1921", "1"}}, "Hub (hub1:17602) \n  *--> B (hub1.4) \n  *--> A (hub1.3) \n"},
        {{{"/AutoShare/hub.21863.1921.4", "1"}}, "Hub (hub1:17602) \n  *--> B (hub1.4) \n   --> A (hub1.3) \n"},
        {{{"/AutoShare/hub", "0"}, {"/AutoShare/All", "true"}, {"/AutoShare/hub.3", " 1"}},
         "Hub (hub1:17602) \n   --> B (hub1.4) \n   --> A (hub1.3) \n"},
    };
    for (const Case& c : cases) {
        Entry e(hub(1, "Hub", "hub1", "h"), "hub");
        e.add(device(1, 3, "A")).add(device(1, 4, "B"));
        Settings s;
        s.values = c.settings;
        EXPECT_EQ(utf8(listOf({&e}, s)), c.text) << c.text;
    }
}

// ---- the XML client state -----------------------------------------------------------------

TEST(ClientStateXml, EmptyTableIsTheRootAlone)
{
    // An empty list gives the self-closed root followed by a newline.
    EXPECT_EQ(utf8(DeviceReports::clientStateXml({}, Settings().reader())), "<state/>\n");
}

TEST(ClientStateXml, ExactDocument)
{
    // Connection times print in the local zone, so forcing UTC makes the text for time 0 the same
    // on every machine.
    UtcZone utc;
    ConnectionEvent c = hub(1, "Hub & \"Lab\"", "hub1", "10.0.0.5");
    c.secure = true;
    c.serverMajor = 2;
    c.serverMinor = 5;
    c.serverRevision = 7;
    c.interfaceName = "eth0";
    c.serverSerial = "S123";
    c.connectedTime = 0;  // still connecting: the epoch
    c.waypostEnabled = true;
    c.waypostId.fill(0xff);
    c.waypostPin = {1, 2, 3, 4};
    c.waypostAuthorized = 255;

    DeviceEvent a = device(1, 3, "Stick");
    a.serverSerial = "S123";
    a.serverInterfaceName = "eth0";
    a.numConfigurations = 1;
    a.firstInterfaceClass = 8;
    // b's product and client id hold characters that must be escaped; &, ", <, > and ' appear as
    // entities in the expected text.
    DeviceEvent b = usedByOther(device(1, 4, "Modem <2>"), "bob's");
    b.boundConnectionIp = {192, 168, 1, 9};
    // The XML still carries b's client id and bound address; only the hideClientInfo attribute
    // shows the hiding.
    b.hideClientInfo = true;

    Entry e(c, "hub", "10.0.0.5");
    e.add(a).add(b);
    // An empty COM port name still gives b comPortName="", while a, with no entry, gets no
    // comPortName attribute at all.
    e.state->comPortNames[4] = "";
    Entry bare(hub(2, "Bare", "", "h2"), "bare");
    Settings s;
    // hub.3 on gives a the level "port"; the model key set to "0" counts as off and does not raise
    // it.
    s.values = {{"/AutoShare/hub.3", "1"}, {"/AutoShare/hub.21863.1921", "0"}};

    // Devices appear newest first (b before a). Device attributes come from the device records, so
    // b's serverSerial stays empty while the connection's is S123. Byte arrays appear as base64
    // text. The connection's ip comes from the Entry's ip argument and is empty for bare.
    const std::string expected =
        "<state>\n"
        "    <server>\n"
        "        <connection connectionId=\"1\" secure=\"true\" serverMajor=\"2\" serverMinor=\"5\" "
        "serverRevision=\"7\" remoteAdmin=\"false\" serverName=\"Hub &amp; &quot;Lab&quot;\" interfaceName=\"eth0\" "
        "hostname=\"hub1\" serverSerial=\"S123\" state=\"3\" connectedTime=\"1970-01-01T00:00:00\" host=\"10.0.0.5\" "
        "port=\"17602\" error=\"false\" uuid=\"AAECAwQFBgcICQoLDA0ODw==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "waypostEnabled=\"true\" waypostAvailable=\"false\" waypostId=\"/////////////////////w==\" waypostPin=\"\" "
        "waypostAuthorized=\"4294967295\" ip=\"10.0.0.5\"/>\n"
        "        <device vendor=\"ACME\" product=\"Modem &lt;2&gt;\" idVendor=\"1921\" idProduct=\"21863\" "
        "address=\"4\" connectionId=\"1\" state=\"3\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" "
        "deviceSerial=\"\" connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" "
        "boundConnectionUUID=\"EBESExQVFhcYGRobHB0eHw==\" boundConnectionIp=\"wKgBCQ==\" "
        "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" "
        "clientId=\"bob&apos;s\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" "
        "firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"true\" "
        "comPortName=\"\" autoUse=\"not-set\"/>\n"
        "        <device vendor=\"ACME\" product=\"Stick\" idVendor=\"1921\" idProduct=\"21863\" address=\"3\" "
        "connectionId=\"1\" state=\"1\" serverSerial=\"S123\" serverName=\"\" serverInterfaceName=\"eth0\" "
        "deviceSerial=\"\" connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" "
        "boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" "
        "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" "
        "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"8\" "
        "firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" autoUse=\"port\"/>\n"
        "    </server>\n"
        "    <server>\n"
        "        <connection connectionId=\"2\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" "
        "serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Bare\" interfaceName=\"\" hostname=\"\" "
        "serverSerial=\"SBare\" state=\"3\" connectedTime=\"1970-01-01T00:00:00\" host=\"h2\" port=\"17602\" "
        "error=\"false\" uuid=\"AAECAwQFBgcICQoLDA0ODw==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "waypostEnabled=\"false\" waypostAvailable=\"false\" waypostId=\"AAAAAAAAAAAAAAAAAAAAAA==\" waypostPin=\"\" "
        "waypostAuthorized=\"0\" ip=\"\"/>\n"
        "    </server>\n"
        "</state>\n";
    // Servers are written in the order of the vector.
    EXPECT_EQ(utf8(DeviceReports::clientStateXml({e.server, bare.server}, s.reader())), expected);
}

TEST(ClientStateXml, AutoUseLevelIsTheBroadestRuleOn)
{
    struct Case {
        std::vector<const char*> on;
        const char* level;
    };
    // From broadest down the levels are all, server, devicePort, device, port. So the model key
    // with an address gives "server" once the server key is on, and outranks the model key alone,
    // which outranks the address key.
    const std::vector<Case> cases = {
        {{}, "not-set"},
        {{"/AutoShare/hub.3"}, "port"},
        {{"/AutoShare/hub.3", "/AutoShare/hub.21863.1921"}, "device"},
        {{"/AutoShare/hub.3", "/AutoShare/hub.21863.1921", "/AutoShare/hub.21863.1921.3"}, "devicePort"},
        {{"/AutoShare/hub.21863.1921.3", "/AutoShare/hub"}, "server"},
        {{"/AutoShare/hub.3", "/AutoShare/hub", "/AutoShare/All"}, "all"},
    };
    const DeviceEvent d = device(1, 3, "A");
    for (const Case& c : cases) {
        Settings s;
        for (const char* key : c.on)
            s.values[key] = "1";
        // autoUseLevel returns a C string, hence STREQ.
        EXPECT_STREQ(DeviceReports::autoUseLevel("hub", d, s.reader()), c.level) << c.level;
    }
}

TEST(ClientStateXml, ConnectedTimeInTheLocalZone)
{
    UtcZone utc;
    // Times are read in the local zone, here UTC.
    EXPECT_EQ(DeviceReports::connectedTimeText(1709647629), "2024-03-05T14:07:09");
    EXPECT_EQ(DeviceReports::connectedTimeText(0), "1970-01-01T00:00:00");
    // A negative time gives empty text.
    EXPECT_EQ(DeviceReports::connectedTimeText(-1), "");
}

// Awkward texts come back unchanged through a parser, and every element has its
// attributes complete and in order.
TEST(ClientStateXml, ParsesBackWithTextsIntact)
{
    // Holds &, ", <, >, ', non-ASCII UTF-8 and a newline, all of which must come back unchanged
    // from the parser.
    const wxString awkward = u8("a&b\"c<d>'e \xc3\xbc\xe2\x82\xac\xf0\x9f\x94\x8c\nline");
    ConnectionEvent c = hub(9, awkward, "hub9", "h");
    c.interfaceName = awkward;
    DeviceEvent d = usedByUs(device(9, 12, awkward));
    d.nickname = awkward;
    Entry e(c, "p", "192.0.2.9");
    e.add(d);
    e.state->comPortNames[12] = awkward;

    const std::string xml = utf8(DeviceReports::clientStateXml({e.server}, Settings().reader()));
    // Whitespace is preserved, so the comparison sees the newline as it was written.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(doc.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* root = doc.RootElement();
    ASSERT_STREQ(root->Name(), "state");
    // Under server, the first element must be the connection and the device must follow it with no
    // further sibling.
    const tinyxml2::XMLElement* conn = root->FirstChildElement("server")->FirstChildElement();
    ASSERT_STREQ(conn->Name(), "connection");
    EXPECT_EQ(u8(conn->Attribute("serverName")), awkward);
    EXPECT_EQ(u8(conn->Attribute("interfaceName")), awkward);
    EXPECT_STREQ(conn->Attribute("ip"), "192.0.2.9");
    const tinyxml2::XMLElement* dev = conn->NextSiblingElement();
    ASSERT_STREQ(dev->Name(), "device");
    EXPECT_EQ(u8(dev->Attribute("product")), awkward);
    EXPECT_EQ(u8(dev->Attribute("nickname")), awkward);
    EXPECT_EQ(u8(dev->Attribute("comPortName")), awkward);
    EXPECT_EQ(dev->NextSiblingElement(), nullptr);

    // Collects an element's attribute names in document order, each followed by a space.
    auto names = [](const tinyxml2::XMLElement* el) {
        std::string out;
        for (const tinyxml2::XMLAttribute* a = el->FirstAttribute(); a; a = a->Next())
            out += std::string(a->Name()) + " ";
        return out;
    };
    EXPECT_EQ(names(conn), "connectionId secure serverMajor serverMinor serverRevision remoteAdmin serverName "
                           "interfaceName hostname serverSerial state connectedTime host port error uuid transportId "
                           "waypostEnabled waypostAvailable waypostId waypostPin waypostAuthorized ip ");
    // comPortName sits between hideClientInfo and autoUse when present.
    EXPECT_EQ(names(dev), "vendor product idVendor idProduct address connectionId state serverSerial serverName "
                          "serverInterfaceName deviceSerial connectionUUID boundConnectionUUID boundConnectionIp "
                          "boundConnectionIp6 boundClientHostname nickname clientId numConfigurations "
                          "numInterfacesInFirstConfiguration firstInterfaceClass firstInterfaceSubClass "
                          "firstInterfaceProtocol hideClientInfo comPortName autoUse ");
}

// ---- the application's reports over its live table --------------------------------------

class LiveReports : public AppFixture {
protected:
    void post(const ConnectionEvent& c)
    {
        // The handler is called directly with a thread event carrying the payload, so the table
        // has changed before post returns and no event loop is needed.
        wxThreadEvent ev(wxEVT_THREAD, EVT_CONNECTION_STATE);
        ev.SetPayload(c);
        app.handleConnectionState(ev);
    }
};

// Rules come from the real settings, qualified by server name; a closed server vanishes
// from both reports. No connection manager: the server's address is "".
TEST_F(LiveReports, TableAndSettingsReachBothReports)
{
    // Qualifying by name and not by interface makes a rule key the server name followed by the
    // device part, e.g. the name plus ".8" for address 8.
    app.qualifyByName = true;
    app.qualifyByInterface = false;
    ConnectionEvent c = hub(3, u8("B\xc3\xbcro"), "office", "10.1.1.1");
    post(c);
    {
        // The table is shared with the application's other code and is guarded by dataMutex; the
        // lock is held only around the direct change.
        wxMutexLocker lock(app.dataMutex);
        // at(3) throws if post did not create the entry for connection 3.
        app.connectionStates.at(3)->applyDeviceRecord(usedByUs(device(3, 8, "Scanner")));
    }
    // The rule is written through the application's real settings, which the reports read.
    ASSERT_TRUE(app.writeConfigString(u8("/AutoShare/B\xc3\xbcro.8"), "1"));

    // The "*" comes from the address rule; the server line uses the hostname "office", not the
    // host.
    EXPECT_EQ(utf8(app.getDeviceListText()), "B\xc3\xbcro (office:17602) \n  *--> Scanner (office.8) (In-use by you)\n");
    const std::string xml = utf8(app.getClientStateXml());
    EXPECT_NE(xml.find("serverName=\"B\xc3\xbcro\""), std::string::npos) << xml;
    // Without a connection manager the connection's ip attribute is empty.
    EXPECT_NE(xml.find(" ip=\"\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("autoUse=\"port\"/>"), std::string::npos) << xml;

    // Reposting the same connection with state 8 removes it, and its device with it, from both
    // reports.
    c.state = 8;
    post(c);
    EXPECT_EQ(app.getDeviceListText(), "");
    EXPECT_EQ(utf8(app.getClientStateXml()), "<state/>\n");
}
