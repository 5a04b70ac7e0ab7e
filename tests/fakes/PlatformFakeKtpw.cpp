/*
 * Answers the platform's camera requests from a configuration that a test can swap at run time,
 * and builds the bodies of messages pushed to a camera. Install routes the request ids to one
 * shared object, and handle picks the reply by id under the same lock that config and setConfig
 * take. A change therefore applies from the next request and never halfway through one. The static
 * body builders touch no shared state and need no lock.
 */
#include "PlatformFakeKtpw.h"

#include <algorithm>

namespace fakes {

namespace {

constexpr uint32_t kConnect = 0x40001;
constexpr uint32_t kRealplay = 0x40005;
constexpr uint32_t kBackplay = 0x4000C;
constexpr uint32_t kFirst = 0x40001;
constexpr uint32_t kLast = 0x4000F;
constexpr uint32_t kMedia = 0x40102;

kit::ByteWriter& PutTime(kit::ByteWriter& w, const KtpwTime& t) {
    return w.le16(t.year).le16(t.month).u8(t.day).u8(t.hour).u8(t.minute).u8(t.second).le32(t.ms);
}

}  // namespace

void PlatformKtpw::Install(PlatformFake& fake, const std::shared_ptr<PlatformKtpw>& k) {
    for (uint32_t id = kFirst; id <= kLast; ++id) {
        // These four ids get no handler from here, which leaves eleven of the fifteen in the
        // range.
        if (id == 0x40002 || id == 0x40003 || id == 0x40004 || id == 0x40006) continue;
        fake.registerHandler(id, [k, id](const PlatformRequest& r) { return k->handle(id, r); });
    }
}

PlatformKtpwConfig PlatformKtpw::config() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void PlatformKtpw::setConfig(const PlatformKtpwConfig& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = c;
}

kit::Bytes PlatformKtpw::MediaBody(const std::vector<int32_t>& headWords, const kit::Bytes& payload) {
    kit::ByteWriter w;
    w.zeros(8);
    // The head keeps its 15 words whatever is passed: missing ones become 0, extra ones are
    // dropped. The payload thus starts at 8 + 60 + 4 = 72.
    for (size_t i = 0; i < 15; ++i) w.le32(static_cast<uint32_t>(i < headWords.size() ? headWords[i] : 0));
    w.zeros(4);
    return w.bytes(payload);
}

kit::Bytes PlatformKtpw::AlarmBody(uint32_t value, const KtpwTime& time, const std::string& text, bool terminate) {
    kit::ByteWriter w;
    w.zeros(4).le32(value);
    PutTime(w, time).text(text);
    if (terminate) w.u8(0);
    return w;
}

kit::Bytes PlatformKtpw::Entry(const KtpwRecordEntry& e) {
    kit::ByteWriter w;
    // The name fills bytes 0-127, the 12-byte times start at 140 and 152, and one entry takes 172
    // bytes.
    w.fixedText(e.name, 128).le32(e.at128).le32(e.at132).le32(e.at136);
    PutTime(w, e.first);
    PutTime(w, e.second);
    return w.le32(e.at164).le32(e.at168);
}

PlatformReply PlatformKtpw::handle(uint32_t msgId, const PlatformRequest& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const PlatformKtpwConfig& c = m_config;
    if (std::find(c.silentIds.begin(), c.silentIds.end(), msgId) != c.silentIds.end()) return PlatformReply::None();
    if (msgId == kConnect) {
        kit::ByteWriter w;
        // The handle is written only when it fits whole: a size of 1062 gives zeros alone, 1064
        // ends with the handle.
        w.zeros(std::min<size_t>(c.loginReplySize, 1060));
        if (c.loginReplySize >= 1064) w.le32(c.loginHandle).zeros(c.loginReplySize - 1064);
        else if (c.loginReplySize > 1060) w.zeros(c.loginReplySize - 1060);
        return PlatformReply::Result(c.loginResult, w);
    }
    const auto res = c.results.find(msgId);
    const uint32_t result = res == c.results.end() ? 0 : res->second;
    PlatformReply reply = PlatformReply::Result(result);
    if (msgId == 0x4000B && result == 0) {
        const int32_t count = c.searchCount < 0 ? static_cast<int32_t>(c.entries.size()) : c.searchCount;
        kit::ByteWriter w;
        w.zeros(32).le32(static_cast<uint32_t>(count));
        for (const KtpwRecordEntry& e : c.entries) w.bytes(Entry(e));
        kit::Bytes body = w;
        // The count is already written, so a cut reply can announce more than it carries: two
        // entries make 36 + 2 * 172 = 380 bytes, and a cut to 208 leaves one.
        if (c.searchCutTo && c.searchCutTo < body.size()) body.resize(c.searchCutTo);
        reply.body = body;
    } else if (msgId == kBackplay) {
        kit::ByteWriter w;
        w.zeros(std::min<size_t>(c.backplayReplySize, 132));
        if (c.backplayReplySize >= 136) w.le32(c.playbackId).zeros(c.backplayReplySize - 136);
        else if (c.backplayReplySize > 132) w.zeros(c.backplayReplySize - 132);
        reply.body = w;
    }
    if ((msgId == kRealplay || msgId == kBackplay) && result == 0) {
        for (int i = 0; i < c.framesOnPlay; ++i) {
            // The stamp runs on across play requests. Its low byte fills the payload, so stamps 0
            // and 256 carry the same bytes.
            const uint32_t stamp = m_frameStamp++;
            kit::Bytes payload(c.framePayload, static_cast<uint8_t>(stamp));
            reply.thenSend.push_back(PlatformFake::Message(
                kMedia, 0, 0, 0, 0, MediaBody({0, static_cast<int32_t>(stamp), 10, 0, 0, 0, 0, 1}, payload)));
        }
    }
    (void)r;
    return reply;
}

}  // namespace fakes
