/*
 * Serves the management requests from one in-memory state, so that a change made by one request
 * shows in the answers to later ones. Each handler is registered through Add, which takes the
 * state's lock, applies the test's overrides and only then runs the body for that message id. The
 * bodies read fields at fixed request offsets, look up or change the maps, and build the reply
 * with padding up to the offsets the client reads. SampleManageState fills such a state with a
 * small ready-made tree.
 */
#include "PlatformFakeManage.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace fakes {
namespace {

using kit::ByteReader;
using kit::ByteWriter;

// Message ids of the management calls.
enum : uint32_t {
    kRegister = 0x30101,
    kUnregister = 0x30102,
    kUpdateClientInfo = 0x30105,
    kModifyUserPwd = 0x30106,
    kGlobalPopedom = 0x30107,
    kDevPopedom = 0x30108,
    kAddNode = 0x30201,
    kDelNode = 0x30202,
    kQueryNodeInfo = 0x30203,
    kAddDev = 0x30204,
    kDelDev = 0x30205,
    kModifyDevConnParam = 0x30206,
    kModifyNodeName = 0x30207,
    kQueryDevState = 0x30209,
    kSetPtzName = 0x3020B,
    kPtzNameList = 0x3020C,
    kQueryDevConnParam = 0x30301,
};

// Result the fake gives for a request that names something it does not hold.
constexpr uint32_t kNotFound = 2;

using Body = std::function<PlatformReply(ByteReader&, ManageFakeState&)>;

// Wraps a body with the steps the handlers share. The lambda holds the shared pointer, so the
// state lives at least as long as the registered handler.
void Add(PlatformFake& fake, const std::shared_ptr<ManageFakeState>& state, uint32_t msgId, Body body) {
    fake.registerHandler(msgId, [state, msgId, body = std::move(body)](const PlatformRequest& req) {
        // Held until the body returns. The mutex is not recursive, so a body must use the
        // reference it is given and not lock again.
        std::lock_guard<std::mutex> lock(state->mutex);
        // Silence is tested before the forced result, so an id listed in both gets no reply.
        if (std::find(state->silent.begin(), state->silent.end(), msgId) != state->silent.end())
            return PlatformReply::None();
        // A forced result skips the body, so the request leaves the state unchanged: a forced add
        // creates nothing and uses up no id.
        if (auto f = state->forcedResult.find(msgId); f != state->forcedResult.end())
            return PlatformReply::Result(f->second);
        ByteReader r(req.body);
        return body(r, *state);
    });
}

PlatformReply Empty(ByteReader&, ManageFakeState&) { return PlatformReply::Ok(); }

}  // namespace

void InstallManageHandlers(PlatformFake& fake, std::shared_ptr<ManageFakeState> state) {
    Add(fake, state, kRegister, Empty);
    Add(fake, state, kUnregister, Empty);
    Add(fake, state, kModifyUserPwd, Empty);
    Add(fake, state, kUpdateClientInfo, Empty);

    Add(fake, state, kGlobalPopedom, [](ByteReader&, ManageFakeState& s) {
        // value at 36, count at 40, values from 44
        ByteWriter w;
        // The count can be set apart from the values, so a test can announce more or fewer rights
        // than the body holds.
        w.zeros(36).le32(s.globalValue).le32(s.rightsCount ? *s.rightsCount : static_cast<uint32_t>(s.rights.size()));
        for (uint32_t v : s.rights) w.le32(v);
        // Pads to a fixed minimum with room for 128 values, since 44 + 128 * 4 = 556. A longer
        // list makes the body grow and is not cut.
        if (w.size() < 556) w.zeros(556 - w.size());
        return PlatformReply::Ok(w);
    });
    Add(fake, state, kDevPopedom, [](ByteReader&, ManageFakeState& s) {
        // count at 68, values from 72
        ByteWriter w;
        w.zeros(68).le32(s.rightsCount ? *s.rightsCount : static_cast<uint32_t>(s.rights.size()));
        for (uint32_t v : s.rights) w.le32(v);
        // The same 128-value room behind a longer head: 72 + 128 * 4 = 584.
        if (w.size() < 584) w.zeros(584 - w.size());
        return PlatformReply::Ok(w);
    });

    Add(fake, state, kAddNode, [](ByteReader& r, ManageFakeState& s) {
        ManageFakeNode n;
        n.type = static_cast<int32_t>(r.le32(4));
        n.parent = r.le32(8);
        n.name = r.text(12, 32);
        n.devId = r.text(44, 32);
        // Tested before the state changes, so a request that fails to read adds no node and uses
        // up no id.
        if (!r.ok()) return PlatformReply::Result(1);
        // A node of type 0 stands without a device; other types must name a device already in the
        // state.
        if (n.type != 0 && !s.devices.count(n.devId)) return PlatformReply::Result(kNotFound);
        const uint32_t id = s.nextNodeId++;
        s.nodes[id] = n;
        return PlatformReply::Ok(ByteWriter().zeros(76).le32(id));
    });
    Add(fake, state, kDelNode, [](ByteReader& r, ManageFakeState& s) {
        // erase returns the number of entries removed, so deleting the same id twice gives success
        // first and kNotFound after.
        return s.nodes.erase(r.le32(4)) ? PlatformReply::Ok() : PlatformReply::Result(kNotFound);
    });
    Add(fake, state, kQueryNodeInfo, [](ByteReader& r, ManageFakeState& s) {
        const auto it = s.nodes.find(r.le32(4));
        if (it == s.nodes.end()) return PlatformReply::Result(kNotFound);
        // parent and type as the two values, name and device id as the two texts
        return PlatformReply::Ok(ByteWriter()
                                     .zeros(8)
                                     .le32(it->second.parent)
                                     .le32(static_cast<uint32_t>(it->second.type))
                                     .fixedText(it->second.name, 32)
                                     .fixedText(it->second.devId, 32));
    });

    Add(fake, state, kAddDev, [](ByteReader& r, ManageFakeState& s) {
        ManageFakeDevice d;
        d.cameraFlag = r.le32(4);
        d.value1 = r.le32(8);
        d.connParam = r.text(12, 1024);
        d.value2 = r.le32(1036);
        if (!r.ok()) return PlatformReply::Result(1);
        char id[32];
        // Five digits with leading zeros: the first device added to a fresh state becomes
        // DEV00001. The number is not reused after a delete.
        std::snprintf(id, sizeof id, "DEV%05d", s.nextDevNo++);
        s.devices[id] = d;
        // The new id goes behind 1040 bytes, the length of the request fields read above (1036 +
        // 4).
        return PlatformReply::Ok(ByteWriter().zeros(1040).fixedText(id, 32));
    });
    Add(fake, state, kDelDev, [](ByteReader& r, ManageFakeState& s) {
        return s.devices.erase(r.text(4, 32)) ? PlatformReply::Ok() : PlatformReply::Result(kNotFound);
    });
    Add(fake, state, kModifyNodeName, [](ByteReader& r, ManageFakeState& s) {
        const auto it = s.nodes.find(r.le32(4));
        if (it == s.nodes.end()) return PlatformReply::Result(kNotFound);
        it->second.name = r.text(8, 32);
        return PlatformReply::Ok();
    });
    Add(fake, state, kModifyDevConnParam, [](ByteReader& r, ManageFakeState& s) {
        const auto it = s.devices.find(r.text(4, 32));
        if (it == s.devices.end()) return PlatformReply::Result(kNotFound);
        // Changes the device's own text only. The connection-parameter query answers from
        // connParams, a separate table that this request does not touch.
        it->second.connParam = r.text(36, 1024);
        return PlatformReply::Ok();
    });
    Add(fake, state, kQueryDevState, [](ByteReader& r, ManageFakeState& s) {
        const auto it = s.devices.find(r.text(4, 32));
        if (it == s.devices.end()) return PlatformReply::Result(kNotFound);
        return PlatformReply::Ok(ByteWriter().zeros(36).le32(it->second.state));
    });

    Add(fake, state, kSetPtzName, [](ByteReader& r, ManageFakeState& s) {
        const std::string dev = r.text(4, 32);
        // The braces evaluate the reads from left to right. The four bytes at 44 are not read.
        ManageFakePtzName p{r.le32(36), r.le32(40), r.text(48, 32)};
        if (!r.ok()) return PlatformReply::Result(1);
        // Names are appended, so setting the same values again adds a second entry. The device
        // need not exist in devices.
        s.ptzNames[dev].push_back(p);
        return PlatformReply::Ok();
    });
    Add(fake, state, kPtzNameList, [](ByteReader& r, ManageFakeState& s) {
        // Indexing creates an empty list for an unknown device, which is then answered with
        // success and a count of 0.
        const auto& names = s.ptzNames[r.text(4, 32)];
        ByteWriter w;
        w.zeros(36).le32(static_cast<uint32_t>(names.size()));
        // An entry takes 4 + 4 + 32 = 40 bytes, so the second one starts at 80.
        for (const auto& p : names) w.le32(p.value1).le32(p.value2).fixedText(p.name, 32);
        return PlatformReply::Ok(w);
    });

    Add(fake, state, kQueryDevConnParam, [](ByteReader& r, ManageFakeState& s) {
        // Devices created by the add request have no entry here, so they give kNotFound until a
        // test puts one in connParams.
        const auto it = s.connParams.find(r.text(4, 32));
        if (it == s.connParams.end()) return PlatformReply::Result(kNotFound);
        const ManageFakeConnParam& c = it->second;
        // device type 168, kind 172, vendor 176, text 180, servers 1204 and 1334
        return PlatformReply::Ok(ByteWriter()
                                     .zeros(168)
                                     .le32(static_cast<uint32_t>(c.devType))
                                     .le32(static_cast<uint32_t>(c.cameraKind))
                                     .le32(c.vendorId)
                                     .fixedText(c.connParam, 1024)
                                     .fixedText(c.addr1, 128)
                                     .le16(c.port1)
                                     .fixedText(c.addr2, 128)
                                     .le16(c.port2));
    });
}

std::shared_ptr<ManageFakeState> SampleManageState(uint16_t platformPort) {
    auto s = std::make_shared<ManageFakeState>();
    // Fields go in declaration order: type, parent, name, device id. Ids 1 to 4 stay below the
    // first id handed out, 100, so added nodes do not replace these.
    s->nodes[1] = {0, 0, "Site", ""};
    s->nodes[2] = {1, 1, "Recorder", "NVR0001"};
    s->nodes[3] = {2, 2, "Gate", "QVSP0001"};
    s->nodes[4] = {2, 2, "Yard", "KTPW0001"};
    s->devices["NVR0001"] = {0, 0, 0, "", 1};
    s->devices["QVSP0001"] = {1, 0, 0, "VendorId=1005,DevIp=127.0.0.1,DevPort=9100,DevChNo=1", 1};
    s->devices["KTPW0001"] = {1, 0, 0, "VendorId=2080,DevChNo=1", 1};
    // Takes its text from devices, so the devices have to be filled first.
    s->connParams["QVSP0001"] = {1, 0, 1005, s->devices["QVSP0001"].connParam, "127.0.0.1", 0, "", 0};
    s->connParams["KTPW0001"] = {1, 1, 2080, s->devices["KTPW0001"].connParam, "127.0.0.1", platformPort, "", 0};
    // The camera of the account's demo tree is a direct one.
    s->connParams["CAM00000001"] = {1, 0, 1005, s->devices["QVSP0001"].connParam, "127.0.0.1", 0, "", 0};
    return s;
}

}  // namespace fakes
