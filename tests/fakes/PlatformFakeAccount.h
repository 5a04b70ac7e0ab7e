#pragma once
// The fake platform's account calls: login (0x30103) with the result table,
// logout (0x30104), the device tree (0x3020A, 92-byte nodes) and device
// information (0x30208). Replies are built from the wire tables with the kit's
// byte builders. The state is shared with the test, which may change it while a
// client is connected.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlatformFake.h"

namespace fakes {

struct PlatformAccountNode {
    uint32_t id = 0;
    uint32_t parent = 0;
    int32_t type = 0;  // 0 directory, 1 recorder, other camera
    std::string name;  // the bytes as sent (GB18030)
    std::string devId;
    uint8_t three[3] = {0, 0, 0};
    uint8_t pad = 0;
    uint32_t values[3] = {0, 0, 0};
};

struct PlatformAccountInfo {
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    std::string text1;
    std::string text2;
    uint32_t values[7] = {0, 0, 0, 0, 0, 0, 0};
};

struct PlatformAccountConfig {
    std::string user = "admin";
    std::string password = "admin";
    uint32_t userId = 1001;
    // A result other than 0 refuses every login with it; otherwise a wrong user
    // name gives 3 and a wrong password 4.
    uint32_t loginResult = 0;
    // Login: bytes of the reply body (the user id sits at 192), 196 by default.
    size_t loginReplySize = 196;
    uint32_t logoutResult = 0;
    uint32_t devListResult = 0;
    uint32_t nodeInfoResult = 0;
    std::vector<PlatformAccountNode> nodes;
    // Per parent id: the count written into the reply (instead of the real one),
    // and a cut of the reply body to this many bytes.
    std::map<uint32_t, int32_t> countOverride;
    std::map<uint32_t, size_t> cutBody;
    // Per device id; unknown device ids are answered with result 1.
    std::map<std::string, PlatformAccountInfo> info;
};

class PlatformAccount {
public:
    explicit PlatformAccount(PlatformAccountConfig config = {}) : m_config(std::move(config)) {}
    // Installs the four handlers on the fake; they keep this object alive.
    static void Install(PlatformFake& fake, const std::shared_ptr<PlatformAccount>& account);

    PlatformAccountConfig config() const;
    void setConfig(const PlatformAccountConfig& config);
    // Texts of the last login request as they came.
    std::string lastUser() const;
    std::string lastPassword() const;
    std::string lastDeviceFlag() const;

    // A small tree with nested directories and GB18030 names, for trying the
    // program: 总部 (dir) > 一楼 (dir) > 大厅录像机 (recorder), 门口摄像机 (camera);
    // 仓库录像机 (recorder) at the top level.
    static PlatformAccountConfig Demo();
    // UTF-8 to GB18030 through the system's iconv.
    static std::string Gb18030(const std::string& utf8);

private:
    PlatformReply login(const PlatformRequest& r);
    PlatformReply logout(const PlatformRequest& r);
    PlatformReply devList(const PlatformRequest& r);
    PlatformReply nodeInfo(const PlatformRequest& r);

    mutable std::mutex m_mutex;
    PlatformAccountConfig m_config;
    std::string m_user, m_password, m_flag;
};

}  // namespace fakes
