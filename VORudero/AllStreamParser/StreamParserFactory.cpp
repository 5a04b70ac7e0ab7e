/*
 * Turns a player type into a new protocol object and deletes it again. Both directions go through
 * one constant table that pairs each type with a function creating its class, so a type without an
 * entry yields null on creation and no deletion later. The caller must therefore pass the same
 * type to both calls.
 */
#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"

namespace {

using MakeFn = IUSParser* (*)();

template <class T>
IUSParser* make() {
    return new T();
}

struct Slot {
    int type;
    MakeFn make;
};

// One slot per player type that has a protocol class; any other type gets no
// parser, and DestroyStreamParser leaves a pointer of such a type alone.
constexpr Slot kSlots[] = {
    {PLAYER_OWSP, make<OwspParser>},
    {PLAYER_ZSLB, make<ZslbParser>},
    {PLAYER_HB, make<HbParser>},
    {PLAYER_RM, make<RmParser>},
    {PLAYER_HZXM, make<HzxmParser>},
    {PLAYER_ZSXW, make<ZsxwParser>},
    {PLAYER_HZZL, make<HzZlParser>},
    {PLAYER_HZXM_NET, make<HzxmNetParser>},
    {PLAYER_KEST, make<KestParser>},
    {PLAYER_QHKJ, make<QhkjParser>},
    {PLAYER_BXS, make<BxsParser>},
    {PLAYER_QQZM, make<QqzmParser>},
};

// A linear scan, because the type numbers have gaps: 5, for example, matches no slot and gives
// null.
MakeFn makerFor(int type) {
    for (const Slot& s : kSlots)
        if (s.type == type) return s.make;
    return nullptr;
}

}  // namespace

IUSParser* CreateStreamParser(int playerType) {
    MakeFn make = makerFor(playerType);
    return make ? make() : nullptr;
}

void DestroyStreamParser(IUSParser* parser, int playerType) {
    // The interface's virtual destructor lets this delete run the concrete class's own destructor.
    if (parser != nullptr && makerFor(playerType) != nullptr) delete parser;
}
