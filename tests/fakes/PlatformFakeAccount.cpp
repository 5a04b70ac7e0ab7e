/*
 * Answers four account requests from a configuration the test can replace at any time. Install()
 * routes each message id to a private method, which reads the request body at fixed offsets and
 * builds a reply that the fake wraps in headers and sends. Handlers and test accessors run on
 * different threads, so each takes the object's mutex for its whole length. No session is kept:
 * the other calls work without a login and do not check the user id.
 */
#include "PlatformFakeAccount.h"

#include <iconv.h>

#include <cstring>

namespace fakes {

namespace {

constexpr uint32_t kLogin = 0x30103;
constexpr uint32_t kLogout = 0x30104;
constexpr uint32_t kDevList = 0x3020A;
constexpr uint32_t kNodeInfo = 0x30208;

std::string Text(const kit::Bytes& body, size_t at, size_t n) { return kit::ByteReader(body).text(at, n); }

}  // namespace

// The fake holds one handler per id, so installing a second account on the same fake replaces the
// first one.
void PlatformAccount::Install(PlatformFake& fake, const std::shared_ptr<PlatformAccount>& a) {
    fake.registerHandler(kLogin, [a](const PlatformRequest& r) { return a->login(r); });
    fake.registerHandler(kLogout, [a](const PlatformRequest& r) { return a->logout(r); });
    fake.registerHandler(kDevList, [a](const PlatformRequest& r) { return a->devList(r); });
    fake.registerHandler(kNodeInfo, [a](const PlatformRequest& r) { return a->nodeInfo(r); });
}

// Returns a copy; edits to it take effect only when passed back to setConfig().
PlatformAccountConfig PlatformAccount::config() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void PlatformAccount::setConfig(const PlatformAccountConfig& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = c;
}

std::string PlatformAccount::lastUser() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_user;
}

std::string PlatformAccount::lastPassword() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_password;
}

std::string PlatformAccount::lastDeviceFlag() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flag;
}

// Request: user name char[32] at 0, password char[32] at 32, device flag
// char[128] at 64, u32 0 at 192. Reply: 192 bytes not read, user id at 192.
PlatformReply PlatformAccount::login(const PlatformRequest& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The texts are stored before any check, so a test can read them after a refused login too.
    m_user = Text(r.body, 0, 32);
    m_password = Text(r.body, 32, 32);
    m_flag = Text(r.body, 64, 128);
    // The first failure wins: a configured result hides wrong credentials, and a wrong name
    // together with a wrong password gives 3, not 4.
    uint32_t result = m_config.loginResult;
    if (result == 0 && m_user != m_config.user) result = 3;
    if (result == 0 && m_password != m_config.password) result = 4;
    if (result != 0) return PlatformReply::Result(result);
    kit::ByteWriter w;
    w.zeros(192).le32(m_config.userId);
    kit::Bytes body = w;
    // The default of 196 is exactly 192 + 4 and changes nothing. A size of 194 cuts the user id in
    // half, and 200 appends four zero bytes.
    body.resize(m_config.loginReplySize, 0);
    return PlatformReply::Ok(body);
}

// Request: the user id (u32).
PlatformReply PlatformAccount::logout(const PlatformRequest&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return PlatformReply::Result(m_config.logoutResult);
}

// Request: user id, parent node id, 0. Reply: two u32, the count (i32), then
// the nodes of 92 bytes.
PlatformReply PlatformAccount::devList(const PlatformRequest& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_config.devListResult != 0) return PlatformReply::Result(m_config.devListResult);
    const uint32_t parent = kit::ByteReader(r.body).le32(4);
    kit::ByteWriter nodes;
    int32_t count = 0;
    for (const auto& n : m_config.nodes) {
        // Sends direct children only, so a client asks level by level. In the Demo() tree, parent
        // 2 returns nodes 3 and 4 but parent 1 only node 2.
        if (n.parent != parent) continue;
        ++count;
        // The field order is the wire layout: 12 bytes of numbers, two texts of 32, 4 single bytes
        // and 12 more bytes of numbers make 92.
        nodes.le32(n.id).le32(n.parent).le32(static_cast<uint32_t>(n.type));
        nodes.fixedText(n.name, 32).fixedText(n.devId, 32);
        nodes.u8(n.three[0]).u8(n.three[1]).u8(n.three[2]).u8(n.pad);
        nodes.le32(n.values[0]).le32(n.values[1]).le32(n.values[2]);
    }
    // Replaces only the number. The nodes written stay the matching ones, so a reply can claim
    // five and carry two.
    if (auto it = m_config.countOverride.find(parent); it != m_config.countOverride.end()) count = it->second;
    kit::ByteWriter w;
    w.le32(0).le32(0).le32(static_cast<uint32_t>(count)).bytes(nodes.data());
    kit::Bytes body = w;
    // Can only shorten: a limit at or above the real size is ignored. Message() takes its lengths
    // from the shortened body, so the packet's framing stays valid and only the content ends
    // early.
    if (auto it = m_config.cutBody.find(parent); it != m_config.cutBody.end() && it->second < body.size())
        body.resize(it->second);
    return PlatformReply::Ok(body);
}

// Request: user id, device id char[32], zeros (1612 bytes). Reply: u32 at 40
// and 44, text at 48 (1024 bytes) and 1072 (512 bytes), seven u32 at 1584.
PlatformReply PlatformAccount::nodeInfo(const PlatformRequest& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_config.nodeInfoResult != 0) return PlatformReply::Result(m_config.nodeInfoResult);
    // The device id follows the 4-byte user id and must match a key of the map exactly.
    const auto it = m_config.info.find(Text(r.body, 4, 32));
    if (it == m_config.info.end()) return PlatformReply::Result(1);
    const PlatformAccountInfo& i = it->second;
    kit::ByteWriter w;
    // The sizes add up to the offsets: 40 + 8 = 48, + 1024 = 1072, + 512 = 1584, and seven numbers
    // bring the body to 1612 bytes.
    w.zeros(40).le32(i.value1).le32(i.value2).fixedText(i.text1, 1024).fixedText(i.text2, 512);
    for (uint32_t v : i.values) w.le32(v);
    return PlatformReply::Ok(w);
}

// Returns the input unchanged if the converter cannot be opened or the text does not convert, so
// callers get no error.
std::string PlatformAccount::Gb18030(const std::string& utf8) {
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string in = utf8;
    // Large enough for any input: a GB18030 character takes at most four bytes and a UTF-8 one at
    // least one.
    std::string out(utf8.size() * 4 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    const size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return utf8;
    // iconv lowers ol by what it wrote. For 总部, 6 bytes in, the buffer has 28 bytes, 24 are left
    // over, and the result is 4 long.
    out.resize(out.size() - ol);
    return out;
}

PlatformAccountConfig PlatformAccount::Demo() {
    PlatformAccountConfig c;
    auto node = [](uint32_t id, uint32_t parent, int32_t type, const char* name, const char* devId) {
        PlatformAccountNode n;
        n.id = id;
        n.parent = parent;
        n.type = type;
        n.name = Gb18030(name);
        n.devId = devId;
        return n;
    };
    c.nodes = {node(1, 0, 0, "总部", ""), node(2, 1, 0, "一楼", ""), node(3, 2, 1, "大厅录像机", "DVR00000001"),
               node(4, 2, 2, "门口摄像机", "CAM00000001"), node(5, 0, 1, "仓库录像机", "DVR00000002")};
    // These ids have to match the ones given to the nodes above, or nodeInfo() answers 1 for the
    // device.
    for (const char* id : {"DVR00000001", "CAM00000001", "DVR00000002"}) {
        PlatformAccountInfo i;
        i.values[1] = 1;
        // The whole part sits above the low six bits and the part after the point in them: 116 *
        // 64 + 23 = 7447.
        i.values[2] = (116u << 6) | 23u;  // longitude 116.23
        i.values[3] = (39u << 6) | 54u;   // latitude 39.54
        c.info[id] = i;
    }
    return c;
}

}  // namespace fakes
