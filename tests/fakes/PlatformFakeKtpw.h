#pragma once
// The fake platform's KTPW camera calls: camera login (0x40001), live play,
// stop, PTZ, recording, record-file search, back play, stop back play, play
// control and alarm subscription (0x40005..0x4000F), and the messages the
// platform pushes to a camera (media 0x40102, alarms 0x40101). Bodies are built
// from the wire tables with the kit's byte builders. The state is shared with
// the test, which may change it while a camera is connected.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlatformFake.h"

namespace fakes {

// A calendar time as the platform sends it (two u16, four u8, one u32).
struct KtpwTime {
    uint16_t year = 0, month = 0;
    uint8_t day = 0, hour = 0, minute = 0, second = 0;
    uint32_t ms = 0;
};

struct KtpwRecordEntry {
    std::string name;  // up to 128 bytes on the wire; a longer name is cut there
    uint32_t at128 = 0, at132 = 0, at136 = 0;
    KtpwTime first, second;
    uint32_t at164 = 0, at168 = 0;
};

struct PlatformKtpwConfig {
    uint32_t loginResult = 0;
    uint32_t loginHandle = 0x5A5A0001;
    size_t loginReplySize = 1064;  // the handle sits at 1060
    uint32_t playbackId = 0x00BB0001;
    size_t backplayReplySize = 296;  // the playback id sits at 132
    // Result of each other request id (0 when not listed).
    std::map<uint32_t, uint32_t> results;
    // Request ids the fake leaves unanswered.
    std::vector<uint32_t> silentIds;
    // Search reply: its entries, the count written (-1: the number of entries)
    // and a cut of the body to this many bytes (0: whole).
    std::vector<KtpwRecordEntry> entries;
    int32_t searchCount = -1;
    size_t searchCutTo = 0;
    // Media frames pushed right behind a successful live or back play reply.
    int framesOnPlay = 0;
    size_t framePayload = 32;
};

class PlatformKtpw {
public:
    explicit PlatformKtpw(PlatformKtpwConfig config = {}) : m_config(std::move(config)) {}
    // Installs the handlers on the fake; they keep this object alive.
    static void Install(PlatformFake& fake, const std::shared_ptr<PlatformKtpw>& ktpw);

    PlatformKtpwConfig config() const;
    void setConfig(const PlatformKtpwConfig& config);

    // Body of a pushed media message: 8 bytes not read, the 15 head words and
    // 4 more head bytes, then the payload.
    static kit::Bytes MediaBody(const std::vector<int32_t>& headWords, const kit::Bytes& payload);
    // Body of a pushed alarm: 4 bytes not read, the value, the time, the text
    // (with its terminator unless told otherwise).
    static kit::Bytes AlarmBody(uint32_t value, const KtpwTime& time, const std::string& text,
                                bool terminate = true);
    static kit::Bytes Entry(const KtpwRecordEntry& e);

private:
    PlatformReply handle(uint32_t msgId, const PlatformRequest& r);

    mutable std::mutex m_mutex;
    PlatformKtpwConfig m_config;
    uint32_t m_frameStamp = 0;
};

}  // namespace fakes
