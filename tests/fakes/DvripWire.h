#pragma once
// The fake DVRIP device's own wire pieces: message header, reply texts, media
// units, packed date-times, access-unit cutting of an Annex B file and the
// password digest (MD5 from the openssl command line).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"

namespace fakes::dvrip {

constexpr size_t kHeaderSize = 20;

// Header fields as the device reads or writes them.
struct Header {
    uint8_t mark = 0;
    uint8_t version = 0;
    int32_t sessionId = 0;
    uint32_t sequence = 0;
    uint16_t messageId = 0;
    uint32_t length = 0;
};

Header ReadHeader(const uint8_t* p);  // p holds at least kHeaderSize bytes

// Every request a client writes fits one 1,024-byte buffer with its header.
constexpr size_t kMaxRequestText = 1004;
// What is wrong with a client request's header by the header table (mark 0xFF,
// version 0, reserved bytes, sequence, total packets and packet index all 0, a
// payload of 1 to 1,004 bytes); empty when nothing is. p holds kHeaderSize bytes.
std::string RequestHeaderFault(const uint8_t* p);
// What is wrong with a request's text: its length must count the JSON text up
// to and including its final line feed, with no zero byte. Empty when nothing is.
std::string RequestTextFault(std::string_view text);
// Whether a client sends this message id at all (the catalogue's requests).
bool IsRequestId(uint16_t messageId);
// A device message: header (version 1) and payload.
kit::Bytes Message(uint16_t messageId, int32_t sessionId, const uint8_t* payload, size_t n, uint32_t sequence = 0);
kit::Bytes TextMessage(uint16_t messageId, int32_t sessionId, std::string_view text);

// The text of the string member `name` of a request text (the first one by
// that name, at any depth), as the device reads it; none when there is no such
// string member.
std::optional<std::string> MemberText(std::string_view text, std::string_view name);
// What an OPPlayBack "Start" request text names: its FileName, StartTime and
// EndTime ("2013-05-20 13:10:08"); none for any other text. The channel it
// carries is the session's, not the record's, and is left unset.
std::optional<PlaybackStart> ReadPlaybackStart(std::string_view text);

// "0x" and eight hex digits, as devices write their session id.
std::string SessionText(int32_t sessionId);
// A JSON text member value.
inline std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A calendar time that advances by whole seconds and packs into the I-frame word.
class PackedClock {
public:
    PackedClock(int year, int month, int day, int hour, int minute, int second);
    void advance(int64_t seconds) { m_t += std::chrono::seconds(seconds); }
    // Bits 31-26 year-2000, 25-22 month, 21-17 day, 16-12 hour, 11-6 minute, 5-0 second.
    uint32_t packed() const;

private:
    std::chrono::sys_seconds m_t;
};

// Media units: start code, kind byte, header fields, payload.
kit::Bytes IFrameUnit(uint32_t packedTime, const uint8_t* p, size_t n);
kit::Bytes PFrameUnit(const uint8_t* p, size_t n);
kit::Bytes AudioUnit(const uint8_t* p, size_t n);
kit::Bytes OtherUnit(const uint8_t* p, size_t n);

// One access unit of an Annex B file: a byte range, and whether it holds an IDR slice.
struct AccessUnit {
    size_t offset = 0;
    size_t length = 0;
    bool idr = false;
};
// Cuts the file into consecutive access units that together cover every byte.
std::vector<AccessUnit> CutAccessUnits(const kit::Bytes& annexB);

// Lower-case hex MD5 of the text, computed by `openssl dgst -md5`; empty on failure.
std::string OpensslMd5Hex(const std::string& text);
// The 8-character login digest folded from a 32-digit hex MD5; empty when the hex is not 32 digits.
std::string FoldDigest(const std::string& md5Hex);

}  // namespace fakes::dvrip
