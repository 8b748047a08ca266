/*
 * Builds the outgoing login, ping, time-reply and debug-level messages on buffers from
 * MessageHeader::allocate, and reads a server hello back into ServerHelloFields. Each builder
 * returns null when allocation fails; otherwise the caller owns the message it returns. Fixed-size
 * text fields are written with putField and read with fieldText. The login texts come from the
 * process environment, the user database and the host name.
 */
#include "connection/ConnectionMessages.h"

#include "app/Platform.h"
#include "app/Utf8Text.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copies at most size-1 bytes of UTF-8, never splitting a character; the rest stays 0.
void putField(uint8_t* field, size_t size, const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    size_t n = strlen(utf8.data());
    // Example with size 64: a 62-byte ASCII text followed by a two-byte character gives n = 63.
    // Byte 63 is that character's continuation byte, so n drops to 62 and the whole character is
    // left out.
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && (uint8_t(utf8.data()[n]) & 0xC0) == 0x80)
            --n;
    }
    memcpy(field, utf8.data(), n);
}

}  // namespace

wxString ConnectionMessages::fieldText(const uint8_t* field, size_t size)
{
    const void* nul = memchr(field, 0, size);
    // Without a NUL the whole field is text, so a serial may fill all 37 of its bytes.
    const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - field) : size;
    return Utf8Text::decode(reinterpret_cast<const char*>(field), n);
}

uint8_t* ConnectionMessages::buildLogin(const wxString& user, const wxString& machine)
{
    uint8_t* m = MessageHeader::allocate(MSG_LOGIN, 2 * kLoginFieldSize);
    if (!m)
        return nullptr;
    putField(MessageHeader::payload(m), kLoginFieldSize, user);
    putField(MessageHeader::payload(m) + kLoginFieldSize, kLoginFieldSize, machine);
    return m;
}

uint8_t* ConnectionMessages::buildPing()
{
    return MessageHeader::allocate(MSG_PING, 0);
}

uint8_t* ConnectionMessages::buildTimeReply(uint32_t secondsSince1970)
{
    uint8_t* m = MessageHeader::allocate(MSG_TIME_REPLY, 4);
    if (m)
        WireBytes::putLe32(MessageHeader::payload(m), secondsSince1970);
    return m;
}

uint8_t* ConnectionMessages::buildSetDebugLevel(uint8_t level, const wxString& text)
{
    // 33 payload bytes: the level at offset 0, then a 32-byte text field.
    uint8_t* m = MessageHeader::allocate(MSG_SET_DEBUG_LEVEL, 33);
    if (!m)
        return nullptr;
    uint8_t* p = MessageHeader::payload(m);
    p[0] = level;
    // A text of 32 bytes or more fills the field without a NUL.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    memcpy(p + 1, utf8.data(), std::min<size_t>(strlen(utf8.data()), 32));
    return m;
}

ConnectionMessages::HelloResult ConnectionMessages::applyHello(const uint8_t* m, ServerHelloFields& io, int& version)
{
    const uint32_t length = MessageHeader::length(m);
    const uint8_t* p = MessageHeader::payload(m);
    // The version is set before the length check, so a caller can report it even for a TooShort
    // hello; an empty payload gives -1.
    version = length > 0 ? p[0] : -1;
    if (length < kHelloFixedLength)
        return HelloResult::TooShort;
    if (p[0] != kProtocolVersion)
        return HelloResult::WrongVersion;
    // An empty server name leaves the earlier one in place.
    if (p[1] != 0)
        io.serverName = fieldText(p + 1, 128);
    io.serverSerial = fieldText(p + 129, 37);
    memcpy(io.uuid.data(), p + 168, 16);
    io.serverMajor = p[184];
    io.serverMinor = p[185];
    io.serverRevision = p[186];
    // Each optional field is read only when the payload reaches its last byte. A length of 444
    // reaches offset 443, so the hostname (offsets 188 to 443) is read but the interface name is
    // not.
    if (length > 187)
        io.remoteAdmin = p[187] == 1;
    if (length > 443)
        io.hostname = fieldText(p + 188, 256);
    if (length > 699)
        io.interfaceName = fieldText(p + 444, 256);
    if (length > 717) {
        io.waypostAvailable = p[700] != 0;
        io.waypostEnabled = p[701] != 0;
        memcpy(io.waypostId.data(), p + 702, 16);
    }
    if (length > 722) {
        memcpy(io.waypostPin.data(), p + 718, 4);
        io.waypostAuthorized = p[722];
    }
    if (length > 723)
        io.serverSupportsUasp = p[723] != 0;
    return HelloResult::Applied;
}

wxString ConnectionMessages::loginUserText()
{
    if (Platform::get().isAndroid)
        return "android";
    const char* sudoUser = getenv("SUDO_USER");
    // Under sudo the invoking user's name stands for both the full name and the login.
    if (sudoUser && *sudoUser) {
        const wxString name = wxString::FromUTF8(sudoUser);
        return name + " (" + name + ")";
    }
    passwd pw;
    passwd* found = nullptr;
    char buffer[4096];
    wxString full, login;
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof(buffer), &found) == 0 && found) {
        std::string gecos = found->pw_gecos ? found->pw_gecos : "";
        // The full name is the user-database comment field up to its first comma. When the lookup
        // fails both parts stay empty and the result is " ()".
        full = wxString::FromUTF8(gecos.substr(0, gecos.find(',')).c_str());
        login = wxString::FromUTF8(found->pw_name);
    }
    return full + " (" + login + ")";
}

wxString ConnectionMessages::loginMachineText()
{
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a NUL at its end even when the name is
    // cut.
    if (gethostname(name, sizeof(name) - 1) != 0)
        return wxString();
    std::string s(name);
    return wxString::FromUTF8(s.substr(0, s.find('.')).c_str());
}
