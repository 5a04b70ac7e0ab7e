/*
 * Picks a fixed English phrase for a status code, then passes that phrase to host::Localized under
 * "DesStrings". The phrase is itself the lookup's input, so rewording one here also changes what
 * is looked up.
 */
#include "VORuderoDescription.h"

#include "VORudero/AllStreamParser/StatusCodes.h"
#include "host/Localized.h"

namespace {

const char* englishText(int code) {
    switch (code) {
    case Statue_PAUSE: return "Pause";
    case Statue_CONNECTED: return "Connect to server successfully";
    case Statue_CONNECTING: return "Connect to server...";
    case Statue_CONNECT_FAIL: return "Connect to server fail";
    case Statue_STOPPED: return "Stopped";
    case Statue_PLAYING: return "Playing";
    case Statue_READY: return "Player Ready";
    case Statue_PASSWORD_ERROR: return "Invalid password";
    case Statue_USER_ERROR: return "Invalid user";
    // These five cases share one text, so the caption can't tell them apart: -4 and -8 both give
    // "Login fail".
    case Statue_LOGIN_FAIL:
    case -4:
    case -6:
    case -7:
    case -8: return "Login fail";
    case Statue_LOGIN_LOCKED: return "Login locked";
    case Statue_NET_ERROR: return "Network error";
    case Statue_NODATA_ERROR: return "No response";
    case Statue_CHANNEL_ERROR: return "Beyond the max channel";
    case Statue_MAX_USER: return "Max User error";
    case Statue_FILE_OVER: return "Record file over";
    case Statue_NO_RIGHT: return "The user is limited of authority";
    // Null marks a code without a phrase, which lets the caller skip the lookup.
    default: return nullptr;
    }
}

}  // namespace

std::string VORuderoDescription::localizedDescriptionWithCode(int code) {
    const char* text = englishText(code);
    return text ? host::Localized("DesStrings", text) : std::string();
}
