/*
 * Checks two contracts of IUSParser: what its methods answer when a class leaves them alone, and
 * which class CreateStreamParser builds for a type number. The defaults are read from a parser
 * that adds nothing but a flag set on destruction. A table of type numbers then drives the
 * factory, and each parser built goes back to DestroyStreamParser with the number it was made
 * from. The same flag later shows that the deleter leaves an object alone when its type has no
 * class.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"
#include "tests/kit/InertParser.h"

namespace {

// Implements only the operations without a body; tells when it is destroyed.
class MinimalParser : public kit::InertParser {
public:
    explicit MinimalParser(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~MinimalParser() override {
        if (m_destroyed) *m_destroyed = true;
    }

private:
    // Not owned and may be null; when set, the bool must outlive the parser, because the
    // destructor writes to it.
    bool* m_destroyed;
};

TEST(ParserInterface, DefaultsOfAClassThatKeepsThem) {
    MinimalParser p;
    IUSParser& i = p;
    EXPECT_EQ(i.GetStatus(), 0);
    EXPECT_EQ(i.GetChannelNum(), 16);
    i.InitSetupPort(8000);
    EXPECT_EQ(i.DoLogin(), 1);
    EXPECT_EQ(i.GetAudioFrameLeft(), 0);
    EXPECT_EQ(i.DoPtzControlEx(1, 2, 3), 0);

    _ChannelInfoSetting channels[16] = {};
    _NetworkSetting net{};
    EXPECT_EQ(i.SetDeviceChannelInfoEx(channels), 0);
    EXPECT_EQ(i.SetNetwork(net, 0), 1);
    EXPECT_EQ(i.GetNetwork(0), 1);

    EXPECT_EQ(i.GetNextFrame(), nullptr);
    EXPECT_EQ(i.GetNextKeyFrame(), nullptr);
    EXPECT_EQ(i.GetNextAudioFrame(), nullptr);
    EXPECT_EQ(i.GetNextVideoFile(), nullptr);
    EXPECT_EQ(i.GetNextAlarm(), nullptr);
    EXPECT_EQ(i.GetNextChanelInfo(), nullptr);
    EXPECT_EQ(i.GetNextNetwork(), nullptr);

    // Every configuration default from GetRecordSet to GetDeviceType is 0 and
    // leaves the caller's record alone.
    _RecordSet_ rs{};
    _SystemInfo_ si{};
    _UserManage_ um{};
    _USERPREWPRI_ pri{};
    hiCFG_HDD_INFO_S hdd{};
    hiCFG_ALARM_OUT_ATTR_S out{};
    hiCFG_ALARM_IN_ATTR_S in{};
    _QV_ZSLB_MOTION md{};
    // A non-zero fill makes a write visible: a default that cleared the record would turn its
    // first byte from 0x5a to 0.
    std::memset(&si, 0x5a, sizeof si);
    const int results[] = {
        i.GetRecordSet(&rs),   i.SetRecordSet(rs),           i.GetSystemInfo(&si),
        i.GetUserInfo(&um),    i.SetUserInfo(um),            i.AddUserInfo(_AddUser_{}),
        i.DelUserInfo(_DelUser_{}), i.GetUserPrewPri(&pri),  i.SetUserPrewPri(pri),
        i.GetHDDInfo(&hdd),    i.GetDeviceAlarm(&out, &in, &md), i.SetDeviceAlarm(1, out, in, md),
        i.GetTVMode(),         i.GetDeviceType(),
    };
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&si)[0], 0x5a);
}

// Player types and the class each gives; null where no class is built.
struct FactoryCase {
    int type;
    // Null means the factory must return null. A type_info cannot be copied, but it lives until
    // the program ends, so a pointer to it is enough.
    const std::type_info* cls;
};

const FactoryCase kFactory[] = {
    {0, &typeid(OwspParser)},  {1, &typeid(ZslbParser)},  {2, &typeid(HbParser)},  {3, &typeid(RmParser)},  {4, &typeid(HzxmParser)},  {6, &typeid(ZsxwParser)},
    {8, &typeid(HzZlParser)},  {11, &typeid(HzxmNetParser)}, {13, &typeid(KestParser)}, {14, &typeid(QhkjParser)}, {15, &typeid(BxsParser)}, {16, &typeid(QqzmParser)},
    {5, nullptr},  {7, nullptr},  {9, nullptr},  {10, nullptr}, {12, nullptr}, {17, nullptr},
    {100, nullptr}, {101, nullptr}, {102, nullptr}, {-1, nullptr},
};

TEST(ParserFactory, TypeTable) {
    for (const FactoryCase& c : kFactory) {
        IUSParser* p = CreateStreamParser(c.type);
        if (c.cls == nullptr) {
            EXPECT_EQ(p, nullptr) << "type " << c.type;
            continue;
        }
        // Stops the test here, since a null parser would be dereferenced below.
        ASSERT_NE(p, nullptr) << "type " << c.type;
        // Through the base pointer, typeid gives the class of the object itself, so a class
        // derived from the expected one fails too.
        EXPECT_EQ(typeid(*p), *c.cls) << "type " << c.type;
        EXPECT_EQ(p->GetStatus(), 0) << "type " << c.type;
        DestroyStreamParser(p, c.type);  // leaks show in the sanitizer build
    }
}

TEST(ParserFactory, DeleterIgnoresNullAndTypesWithoutAClass) {
    // Passes by returning without a crash; 0 and 4 have a class in kFactory, the others have none.
    for (int type : {0, 4, 5, 7, 9, 10, 12, 17, 100, -1}) DestroyStreamParser(nullptr, type);
    // These numbers all have a null row in kFactory. One that gains a class must leave this list
    // too, or the deleter may destroy the object before the delete below.
    for (int type : {5, 7, 9, 10, 12, 100, 101, 102, -1, 17}) {
        bool destroyed = false;
        auto* p = new MinimalParser(&destroyed);
        DestroyStreamParser(p, type);
        EXPECT_FALSE(destroyed) << "type " << type;
        delete p;
        EXPECT_TRUE(destroyed);
    }
}

}  // namespace
