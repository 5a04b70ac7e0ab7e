#pragma once
// The ZSLB class beside its fake, for the session and the playback suites: the
// in-order check watches the fake, the class logs in to it.
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/parsers/FakeInOrder.h"

namespace zslbrig {

using fakes::ZslbFake;
using fakes::ZslbFakeConfig;

// Polls at 5 % of their length: the 400-poll silence limit is about half a second.
inline kit::ScopedLimits::Values fast() { return {.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 5}; }

struct Rig {
    ZslbFake fake;
    testorder::FakeInOrder inOrder{fake};
    ZslbParser p;
    explicit Rig(ZslbFakeConfig cfg = {}) : fake(fakes::FakeOptions{}, std::move(cfg)) { p.InitSetupPort(fake.mctpPort()); }
    int prepare(const std::string& user = "Admin", const std::string& password = "pw", int channel = 0) {
        std::string a = "127.0.0.1", u = user, pw = password;
        return p.Prepare(a.data(), fake.port(), u.data(), pw.data(), channel, 0);
    }
    int start(const std::string& user = "Admin", const std::string& password = "pw", int channel = 0) {
        if (prepare(user, password, channel) != 1) return -100;
        return p.StartStream();
    }
    size_t mctpCalls(const std::string& call) const {
        size_t n = 0;
        for (const auto& q : fake.mctpRequests())
            if (q.requestLine == "REMOTE HI_SRDK_" + call + " MCTP/1.0") ++n;
        return n;
    }
    std::vector<fakes::ZslbMctpRequest> mctp(const std::string& call) const {
        std::vector<fakes::ZslbMctpRequest> out;
        for (const auto& q : fake.mctpRequests())
            if (q.requestLine == "REMOTE HI_SRDK_" + call + " MCTP/1.0") out.push_back(q);
        return out;
    }
};

}  // namespace zslbrig
