#pragma once
// The platform's management calls on a PlatformFake: accounts, rights, tree
// nodes and devices kept in memory, device state, PTZ names and the
// connection-parameter query. Requests are read and replies built at the wire
// offsets with the kit's byte builders.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PlatformFake.h"

namespace fakes {

struct ManageFakeNode {
    int32_t type = 0;
    uint32_t parent = 0;
    std::string name;
    std::string devId;
};

struct ManageFakeDevice {
    uint32_t cameraFlag = 0;
    uint32_t value1 = 0;  // request offset 8
    uint32_t value2 = 0;  // request offset 1036
    std::string connParam;
    uint32_t state = 1;
};

// The reply of the connection-parameter query for one device id.
struct ManageFakeConnParam {
    int32_t devType = 1;
    int32_t cameraKind = 0;
    uint32_t vendorId = 1005;
    std::string connParam;
    std::string addr1;
    uint16_t port1 = 0;
    std::string addr2;
    uint16_t port2 = 0;
};

struct ManageFakePtzName {
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    std::string name;
};

// Shared between the fake's server thread and the test: take the lock.
struct ManageFakeState {
    std::mutex mutex;
    uint32_t nextNodeId = 100;
    int nextDevNo = 1;
    std::map<uint32_t, ManageFakeNode> nodes;
    std::map<std::string, ManageFakeDevice> devices;
    std::map<std::string, ManageFakeConnParam> connParams;
    std::map<std::string, std::vector<ManageFakePtzName>> ptzNames;
    // Rights answers: the value, the values, and the count field (the number of
    // values when not set).
    uint32_t globalValue = 0;
    std::vector<uint32_t> rights;
    std::optional<uint32_t> rightsCount;
    // A result other than 0 for every request of a message id (no body then).
    std::map<uint32_t, uint32_t> forcedResult;
    // Message ids that get no reply at all.
    std::vector<uint32_t> silent;
};

// Installs a handler for every management message id on the fake.
void InstallManageHandlers(PlatformFake& fake, std::shared_ptr<ManageFakeState> state);

// A state with one directory, one recorder and two cameras (a direct vendor
// 1005 camera "QVSP0001" and a platform camera "KTPW0001" served by the
// platform on platformPort; the demo tree's camera "CAM00000001" answers as a
// direct one), for trying the program against tools/fake-device.
std::shared_ptr<ManageFakeState> SampleManageState(uint16_t platformPort);

}  // namespace fakes
