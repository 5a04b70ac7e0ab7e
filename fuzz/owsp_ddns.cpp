// Replies of the two OWSP DDNS services and the texts built from device
// addresses: the first input byte picks the reader, the rest is its input. The
// HTTP address is the text that follows "http://" in the reply, never longer
// than its field; a request never carries a line break out of its "Host:" line;
// the query keeps its fixed layout whatever the greeting.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/owsp/Owsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        std::string address;
        const bool complete = owsp::HttpReplyComplete(in);
        if (owsp::ReadHttpReply(in, &address)) {
            VOR_FUZZ_CHECK(complete);
            VOR_FUZZ_CHECK(!address.empty() && address.size() <= owsp::kAddressMax);
            VOR_FUZZ_CHECK(in.find("http://" + address) != std::string_view::npos);
        }
        break;
    }
    case 1: {
        const size_t split = in.empty() ? 0 : static_cast<uint8_t>(in[0]) % (in.size() + 1);
        const std::string_view greeting = in.substr(0, split);
        const std::string_view address = in.substr(split);
        owsp::AnswerRule rule;
        rule.parse("copy");
        owsp::QueryPacket q;
        const bool built = owsp::BuildQuery(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size(), address,
                                            rule, &q);
        VOR_FUZZ_CHECK(built == (address.size() <= owsp::kQueryAddressMax));
        if (built) {
            VOR_FUZZ_CHECK(q[4] == 3 && q[5] == 0 && q[8] == 0 && q[16] == 0 && q[100] == 0 && q[111] == 0);
            VOR_FUZZ_CHECK(std::memcmp(q.data() + 32, address.data(), address.size()) == 0);
        }
        const std::string text = owsp::ReadQueryReply(reinterpret_cast<const uint8_t*>(in.data()), in.size());
        VOR_FUZZ_CHECK(text.size() >= 7 && text.size() <= 15);
        break;
    }
    case 2: {
        owsp::AnswerRule rule;
        if (rule.parse(in)) rule.apply(0x12345678);
        break;
    }
    default: {
        const std::string r = owsp::BuildHttpRequest(in);
        if (!r.empty()) {
            VOR_FUZZ_CHECK(r.size() < owsp::kHttpBuffer);
            const size_t host = r.find("\r\nHost: ");
            VOR_FUZZ_CHECK(host != std::string::npos);
            VOR_FUZZ_CHECK(r.find("\r\n", host + 2) == host + 8 + in.size());
        }
        break;
    }
    }
    return 0;
}
