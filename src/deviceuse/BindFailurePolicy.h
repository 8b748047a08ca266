// BindFailurePolicy: what the client does when a server refuses a use request, decided
// from the bind result, the device's auto-use rules and the settings alone.
//
// Pure functions; any thread, no lock. LocalApplication::handleBindAckFailed gathers the
// inputs under dataMutex and carries the decision out.
#pragma once

#include "deviceuse/DeviceUseKeys.h"

#include <wx/string.h>

#include <array>
#include <cstdint>

class BindFailurePolicy {
public:
    // Bind results as the protocol handler reports them (BindAckEvent::result).
    enum Result : int32_t {
        Bound = 0,
        ServerFailed = 1,
        Reserved2 = 2,  // no meaning yet; treated like any other failure
        Reserved3 = 3,
        Refused = 4,
        PasswordNeeded = 6,
        PasswordRefused = 7,
    };

    enum class Retry { None, AfterServerError, AfterRefusal };
    enum class Report {
        None,
        ErrorBox,              // "ERROR_USING_DEVICE" with an empty detail
        NotAuthorizedBox,      // "NOT_AUTHORIZED"
        UnauthorizedHubLog,    // "UNAUTHORIZED_AUTO_USE_HUB_DEVICE", logged only
        SendSavedPassword,     // post the saved password, remember it was sent
        RequestPassword,       // ask a front end; passwordWasWrong when PasswordRefused
    };

    struct Input {
        int32_t result = 0;
        bool deviceListed = false;
        // Which of the five rule keys hold exactly "1" (all false when not listed).
        std::array<bool, DeviceUseKeys::RuleLevelCount> rulesOn{};
        bool keepAutoUse = false;
        // A saved password exists for the device and may be sent now (see savedPasswordMaySend).
        bool savedPasswordMaySend = false;
    };

    struct Decision {
        Retry retry = Retry::None;
        // Rule keys to set to "0".
        std::array<bool, DeviceUseKeys::RuleLevelCount> zeroKeys{};
        Report report = Report::None;
        bool passwordWasWrong = false;
    };

    static Decision decide(const Input& in);

    // A saved password may be sent unless one was already sent for this use attempt: a
    // server that answers it with "password refused" or again with "password needed"
    // gets no second copy (a repeated "needed" would otherwise loop for ever).
    static bool savedPasswordMaySend(bool havePassword, bool alreadySent, int32_t result);

    // Seconds before a retry from the text of "/General/RetryAutoUseDelaySec": read like
    // atoi; 0 (or a meaningless negative value) gives 2.
    static int retryDelaySeconds(const wxString& text);
    // Seconds before an auto-use from "/General/AutoUseDelaySec": read like atoi; a
    // negative value counts as 0 (at once).
    static int autoUseDelaySeconds(const wxString& text);
};
