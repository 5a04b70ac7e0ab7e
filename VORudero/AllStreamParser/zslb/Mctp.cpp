/*
 * Composes MCTP request texts and locates the record inside the reply bytes gathered so far.
 * BuildRequest announces the length ContentLength computes, so the two must spell the segment
 * lines alike. The readers keep no state between calls: each parses from the first byte again, so
 * they need the accumulated reply, not just its newest part. The offsets they return count from
 * the start of that same span.
 */
#include "VORudero/AllStreamParser/zslb/Mctp.h"

#include <string>

namespace mctp {
namespace {

constexpr std::string_view kStatusOk = "MCTP/1.0 200 OK";
constexpr std::string_view kReturnCode = "Return-Code:";
constexpr std::string_view kDataLength = "Data-Length:";
constexpr std::string_view kContentLength = "Content-Length:";
constexpr std::string_view kEmptyLine = "\r\n\r\n";

std::string_view text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Divides by ten until one digit is left, so 0 counts as one digit and 1024 as four. CutBodyReply
// uses it to find where the body starts.
size_t digits(size_t v) {
    size_t d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

enum class Code { Missing, Ok, Refused };

// The return code line in t: Ok only for "Return-Code:0" followed by CR LF.
Code returnCode(std::string_view t) {
    const size_t at = t.find(kReturnCode);
    if (at == std::string_view::npos) return Code::Missing;
    const size_t v = at + kReturnCode.size();
    // A value counts as complete only when its CR LF has arrived, since a trailing "0" could still
    // be followed by more digits.
    const size_t end = t.find("\r\n", v);
    if (end == std::string_view::npos) {
        // The value is still arriving; anything but a lone "0" so far is a refusal.
        const std::string_view sofar = t.substr(v);
        if (sofar.empty() || sofar == "0" || sofar == "0\r") return Code::Missing;
        return Code::Refused;
    }
    return t.substr(v, end - v) == "0" ? Code::Ok : Code::Refused;
}

// The decimal number at t[at]: its value and the position after it. False when
// no digit is there yet, the number may go on, or it exceeds `limit`.
enum class Num { NeedMore, Ok, Bad };
Num number(std::string_view t, size_t at, size_t limit, size_t* value, size_t* after) {
    size_t v = 0, i = at;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        v = v * 10 + static_cast<size_t>(t[i] - '0');
        // Tested after each digit, so v never passes the limit before the next multiplication and
        // a long run of digits cannot overflow it.
        if (v > limit) return Num::Bad;
        ++i;
    }
    // This test comes before the one for no digits: a label at the very end of the bytes is
    // unfinished, not bad. "12" gives NeedMore, "12" and a CR gives Ok with 12, and a CR alone
    // gives Bad.
    if (i == t.size()) return Num::NeedMore;
    if (i == at) return Num::Bad;
    *value = v;
    *after = i;
    return Num::Ok;
}

}  // namespace

// Sums the lines BuildRequest writes. One 4-byte segment counts 15 for the number line, 15 for its
// sequence line, 17 for its length line with the empty line, and 4 for the data: 51.
size_t ContentLength(std::span<const Segment> segments) {
    size_t n = std::string_view("Segment-Num:0\r\n").size();
    for (size_t i = 0; i < segments.size(); ++i) {
        n += std::string("Segment-Seq:" + std::to_string(i + 1) + "\r\n").size();
        n += std::string("Data-Length:" + std::to_string(segments[i].size) + "\r\n\r\n").size();
        n += segments[i].size;
    }
    return n;
}

std::vector<uint8_t> BuildRequest(std::string_view call, int cseq, std::span<const Segment> segments) {
    std::string head = "REMOTE HI_SRDK_" + std::string(call) + " MCTP/1.0\r\n";
    head += "CSeq:" + std::to_string(cseq) + "\r\n";
    head += "Accept:text/HDP\r\n";
    head += "Content-Type:text/HDP\r\n";
    head += "Func-Version:0x10\r\n";
    head += "Content-Length:" + std::to_string(ContentLength(segments)) + "\r\n\r\n";
    head += "Segment-Num:" + std::to_string(segments.size()) + "\r\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string lines = "Segment-Seq:" + std::to_string(i + 1) + "\r\nData-Length:" +
                                  std::to_string(segments[i].size) + "\r\n\r\n";
        out.insert(out.end(), lines.begin(), lines.end());
        const auto* p = static_cast<const uint8_t*>(segments[i].data);
        // An empty segment still gets its two lines, but its pointer, which may be null, is left
        // alone.
        if (segments[i].size) out.insert(out.end(), p, p + segments[i].size);
    }
    return out;
}

Record CutRecordReply(std::span<const uint8_t> bytes) {
    Record r;
    const std::string_view all = text(bytes);
    // Only the head is searched: the record itself is binary.
    const std::string_view head = all.substr(0, kHeadLimit);
    auto fail = [&] {
        r.state = State::Failed;
        return r;
    };
    const Code code = returnCode(head);
    if (code == Code::Refused) return fail();
    // The status line has to stand before the return code; once the code is there, a missing
    // status line can no longer arrive in front of it.
    if (code == Code::Ok && head.substr(0, head.find(kReturnCode)).find(kStatusOk) == std::string_view::npos) return fail();
    const size_t marker = head.find(kDataLength);
    // With 4096 bytes searched, later bytes cannot change the head, so waiting for more would
    // never end.
    if (marker == std::string_view::npos) return head.size() >= kHeadLimit ? fail() : r;
    size_t len = 0, after = 0;
    switch (number(head, marker + kDataLength.size(), kMaxDataLength, &len, &after)) {
        case Num::Bad: return fail();
        case Num::NeedMore: return head.size() >= kHeadLimit ? fail() : r;
        case Num::Ok: break;
    }
    // The search starts right after the digits because the CR LF ending the length line is also
    // the first half of the empty line.
    const size_t empty = head.find(kEmptyLine, after);
    if (empty == std::string_view::npos) return head.size() >= kHeadLimit ? fail() : r;
    const size_t start = empty + kEmptyLine.size();
    const std::string_view before = head.substr(0, start);
    // Repeated on the text before the record alone, because the earlier search may have matched
    // bytes inside the binary record.
    if (before.find(kStatusOk) == std::string_view::npos || returnCode(before) != Code::Ok) return fail();
    r.offset = start;
    r.length = len;
    // Offset and length are already set here although the state is still NeedMore, so only Done
    // means the record is whole. The subtraction cannot wrap, as start lies within the bytes.
    if (all.size() - start < len) return r;
    r.state = State::Done;
    return r;
}

State CutAck(std::span<const uint8_t> bytes, std::string_view marker, bool requireReturnCode) {
    const std::string_view head = text(bytes).substr(0, kHeadLimit);
    // Here the status line and the marker may come in either order, and a refusing return code
    // goes unnoticed.
    if (!requireReturnCode) {
        if (head.find(kStatusOk) != std::string_view::npos && head.find(marker) != std::string_view::npos)
            return State::Done;
        return head.size() >= kHeadLimit ? State::Failed : State::NeedMore;
    }
    const Code code = returnCode(head);
    if (code == Code::Refused) return State::Failed;
    if (code == Code::Ok) {
        const size_t rc = head.find(kReturnCode);
        if (head.substr(0, rc).find(kStatusOk) == std::string_view::npos) return State::Failed;
        if (head.find(marker) != std::string_view::npos) return State::Done;
    }
    return head.size() >= kHeadLimit ? State::Failed : State::NeedMore;
}

Record CutBodyReply(std::span<const uint8_t> bytes) {
    Record r;
    const std::string_view all = text(bytes);
    auto fail = [&] {
        r.state = State::Failed;
        return r;
    };
    if (all.size() < kBodyHeadSize) return r;
    const std::string_view head = all.substr(0, kBodyHeadSize);
    const size_t rc = head.find("Return-Code:0");
    if (rc == std::string_view::npos) return fail();
    const size_t cl = head.find(kContentLength, rc);
    if (cl == std::string_view::npos) return fail();
    size_t v = 0, after = 0;
    // The number may run to the head's last byte: a device's head is 78 bytes before
    // its digits and the empty line after them, so four digits end exactly there.
    const Num n = number(head, cl + kContentLength.size(), kMaxDataLength, &v, &after);
    if (n == Num::Bad) return fail();
    // number() stores no value when digits reach the end of its text. The head is complete, so
    // that end is final here: the digits, already checked against the limit, are added up again.
    if (n == Num::NeedMore) {
        const size_t at = cl + kContentLength.size();
        if (at >= head.size()) return fail();
        v = 0;
        for (size_t i = at; i < head.size(); ++i) v = v * 10 + static_cast<size_t>(head[i] - '0');
    }
    // With 78 bytes before the digits, d digits and the four bytes of the empty line end at 82 +
    // d. For V = 100 the body starts at 85 and the reply needs 185 bytes.
    const size_t bodyAt = kBodyHeadSize + digits(v);
    if (all.size() < bodyAt + v) return r;
    const std::string_view body = all.substr(bodyAt, v);
    const size_t marker = body.find(kDataLength);
    // The whole body is present from here on, so anything absent or cut short is a failure and not
    // a reason to wait.
    if (marker == std::string_view::npos) return fail();
    size_t len = 0;
    if (number(body, marker + kDataLength.size(), kMaxDataLength, &len, &after) != Num::Ok) return fail();
    const size_t empty = body.find(kEmptyLine, after);
    if (empty == std::string_view::npos) return fail();
    const size_t start = empty + kEmptyLine.size();
    if (body.size() - start < len) return fail();  // the record must lie within the body
    r.state = State::Done;
    // start counts from the body, so bodyAt is added to give an offset into the whole reply.
    r.offset = bodyAt + start;
    r.length = len;
    return r;
}

}  // namespace mctp
