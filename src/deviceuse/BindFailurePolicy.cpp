/*
 * Turns a refused use request into a decision. When a rule covers the device, a server failure
 * asks for a retry, and a password result that the saved password may answer goes on to the
 * report. Any other result zeroes rule keys, or asks for a retry when keepAutoUse is set. The
 * result then picks the report. The two delay readers clamp what atoi gives.
 */
#include "deviceuse/BindFailurePolicy.h"

#include <cstdlib>

BindFailurePolicy::Decision BindFailurePolicy::decide(const Input& in)
{
    Decision d;
    const auto& on = in.rulesOn;
    bool covered = false;
    // A rule covers the device only when it is listed and at least one of its rule keys holds "1".
    if (in.deviceListed)
        for (bool b : on)
            covered = covered || b;
    bool passwordResult = in.result == PasswordNeeded || in.result == PasswordRefused;

    if (covered) {
        if (in.result == ServerFailed) {
            d.retry = Retry::AfterServerError;
            return d;
        }
        if (passwordResult && in.savedPasswordMaySend) {
            // falls through to the report: the saved password goes out
        } else if (!in.keepAutoUse) {
            // A plain refusal keeps the All and Server keys and zeroes only the device-level ones;
            // a password result with no sendable saved password, or a reserved result, zeroes all
            // five.
            if (in.result != Refused) {
                d.zeroKeys[DeviceUseKeys::All] = true;
                d.zeroKeys[DeviceUseKeys::Server] = true;
            }
            d.zeroKeys[DeviceUseKeys::DevicePort] = true;
            d.zeroKeys[DeviceUseKeys::Device] = true;
            d.zeroKeys[DeviceUseKeys::Port] = true;
        } else {
            d.retry = Retry::AfterRefusal;
            return d;
        }
    }

    switch (in.result) {
    case ServerFailed:
        d.report = Report::ErrorBox;
        break;
    case Refused: {
        // Refused under an on Server or All rule is only logged; under a device-level rule, or
        // with no rule at all, the user gets a box.
        bool wide = in.deviceListed && (on[DeviceUseKeys::Server] || on[DeviceUseKeys::All]);
        d.report = wide ? Report::UnauthorizedHubLog : Report::NotAuthorizedBox;
        break;
    }
    case PasswordNeeded:
    case PasswordRefused:
        if (in.savedPasswordMaySend) {
            d.report = Report::SendSavedPassword;
        } else {
            d.report = Report::RequestPassword;
            d.passwordWasWrong = in.result == PasswordRefused;
        }
        break;
    default:
        break;
    }
    return d;
}

bool BindFailurePolicy::savedPasswordMaySend(bool havePassword, bool alreadySent, int32_t result)
{
    if (!havePassword)
        return false;
    bool passwordResult = result == PasswordNeeded || result == PasswordRefused;
    return !(passwordResult && alreadySent);
}

int BindFailurePolicy::retryDelaySeconds(const wxString& text)
{
    int v = atoi(text.utf8_str());
    // Example: "abc" and "0" both give 2, "5" gives 5.
    return v <= 0 ? 2 : v;
}

int BindFailurePolicy::autoUseDelaySeconds(const wxString& text)
{
    int v = atoi(text.utf8_str());
    // Example: "-3" gives 0, "abc" gives 0, "7" gives 7.
    return v < 0 ? 0 : v;
}
