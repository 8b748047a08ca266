// ConnectionMessages: the messages a Connection builds and reads itself (login, server
// hello, ping, time reply, server debug level), as pure functions over byte buffers. No
// socket, thread, lock or event in here, so they are tested from tables and fuzzed.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

// What a server hello can carry. Fields a shorter hello does not reach keep the values
// they had before it was applied.
struct ServerHelloFields {
    wxString serverName;
    wxString serverSerial;
    std::array<uint8_t, 16> uuid{};
    uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
    bool remoteAdmin = false;
    wxString hostname;
    wxString interfaceName;
    bool waypostAvailable = false, waypostEnabled = false;
    std::array<uint8_t, 16> waypostId{};
    std::array<uint8_t, 4> waypostPin{};
    uint8_t waypostAuthorized = 0;
    bool serverSupportsUasp = false;
};

class ConnectionMessages {
public:
    static constexpr uint8_t kProtocolVersion = 8;
    // Payload bytes of the hello that every version-8 hello carries (offsets 0 to 186).
    static constexpr uint32_t kHelloFixedLength = 187;
    static constexpr uint32_t kLoginFieldSize = 64;

    enum class HelloResult { Applied, WrongVersion, TooShort };

    // MSG_LOGIN with the two texts, each cut to 63 bytes (on a UTF-8 character
    // boundary) so its NUL stays inside its 64-byte field.
    static uint8_t* buildLogin(const wxString& user, const wxString& machine);
    static uint8_t* buildPing();
    static uint8_t* buildTimeReply(uint32_t secondsSince1970);
    static uint8_t* buildSetDebugLevel(uint8_t level, const wxString& text);

    // Reads a whole hello message (header and payload, 33 + length bytes) onto `io`.
    // The version byte is returned in `version` whenever the payload has one.
    static HelloResult applyHello(const uint8_t* message, ServerHelloFields& io, int& version);

    // The text of a fixed-size field: up to its first NUL or the end of the field, UTF-8.
    static wxString fieldText(const uint8_t* field, size_t size);

    // The login texts of this process: the user ("name (login)", or the sudo user) and
    // the host name up to its first ".".
    static wxString loginUserText();
    static wxString loginMachineText();
};
