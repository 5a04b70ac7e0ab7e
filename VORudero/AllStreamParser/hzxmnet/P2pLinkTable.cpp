/*
 * Routes the P2P client's events to the parser that owns the connection, through a fixed table
 * shared by the whole process. Registration puts a parser and its two connection ids in a free
 * entry; each callback takes the lock, looks the id up and calls the parser with link number 1 or
 * 2 while still holding it. Freeing an entry takes the same lock, so it waits for a running
 * callback, and later ones find nothing.
 */
#include "VORudero/AllStreamParser/hzxmnet/P2pLinkTable.h"

#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"

namespace {

P2pLinkEntry g_table[kP2pLinkEntries];

const NatClientCallbacks kCallbacks = {OnP2pLinkConnected, OnP2pLinkClosed, OnP2pDatagram, nullptr,
                                       nullptr,            nullptr,         nullptr};

}  // namespace

std::mutex& P2pLinkTableMutex() {
    static std::mutex m;
    return m;
}

P2pLinkEntry* FindP2pLinkLocked(int connId, int* link) {
    if (connId <= 0) return nullptr;
    for (P2pLinkEntry& e : g_table) {
        if (!e.inUse) continue;
        if (e.link1 == connId && !e.link1Dead) {
            *link = 1;
            return &e;
        }
        if (e.link2 == connId && !e.link2Dead) {
            *link = 2;
            return &e;
        }
    }
    return nullptr;
}

bool RegisterP2pLinksLocked(HzxmNetParser* parser, int link1, int link2) {
    for (P2pLinkEntry& e : g_table) {
        if (e.inUse) continue;
        // The two false values are the dead marks: a reused entry starts with both links live.
        e = P2pLinkEntry{parser, link1, link2, false, false, true};
        return true;
    }
    return false;
}

bool HasP2pLinks(const HzxmNetParser* parser) {
    // The mutex is not recursive, so this must not be called with the table's lock held, as from
    // inside a callback.
    std::lock_guard<std::mutex> lk(P2pLinkTableMutex());
    for (const P2pLinkEntry& e : g_table)
        if (e.inUse && e.parser == parser) return true;
    return false;
}

P2pLinkEntry FreeP2pLinks(const HzxmNetParser* parser) {
    std::lock_guard<std::mutex> lk(P2pLinkTableMutex());
    for (P2pLinkEntry& e : g_table) {
        if (e.inUse && e.parser == parser) {
            // Copied before the entry is cleared, so the caller still learns the ids and which are
            // already dead.
            const P2pLinkEntry was = e;
            e = P2pLinkEntry{};
            return was;
        }
    }
    return P2pLinkEntry{};
}

void OnP2pLinkConnected(int connId) {
    std::lock_guard<std::mutex> lk(P2pLinkTableMutex());
    int link = 0;
    if (P2pLinkEntry* e = FindP2pLinkLocked(connId, &link)) e->parser->onLinkConnected(link);
}

void OnP2pLinkClosed(int connId, int) {
    std::lock_guard<std::mutex> lk(P2pLinkTableMutex());
    int link = 0;
    P2pLinkEntry* e = FindP2pLinkLocked(connId, &link);
    if (!e) return;
    // The id may be reused by another connection: never matched or closed again.
    (link == 1 ? e->link1Dead : e->link2Dead) = true;
    e->parser->onLinkClosed(link);
}

void OnP2pDatagram(int connId, const unsigned char* data, int len) {
    if (data == nullptr || len <= 0) return;
    std::lock_guard<std::mutex> lk(P2pLinkTableMutex());
    int link = 0;
    if (P2pLinkEntry* e = FindP2pLinkLocked(connId, &link)) e->parser->onLinkDatagram(link, connId, data, len);
}

const NatClientCallbacks* P2pLinkCallbacks() { return &kCallbacks; }
