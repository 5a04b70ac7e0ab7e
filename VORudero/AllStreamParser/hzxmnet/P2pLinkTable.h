#pragma once
// Which HzxmNetParser owns a P2P connection. The P2P client is one per process
// and reports its connections by id alone, so one table maps ids to parsers.
// One lock guards it: the callbacks hold it while they run, Prepare and
// StopStream while they change entries, so a parser and its helpers outlive
// every callback that found them.
#include <mutex>

#include "p2p/wz_nat.h"

class HzxmNetParser;

// Free when inUse is clear; a connection id the client reported closed is
// marked dead and never matched or closed again.
struct P2pLinkEntry {
    HzxmNetParser* parser = nullptr;
    int link1 = 0;
    int link2 = 0;
    bool link1Dead = false;
    bool link2Dead = false;
    bool inUse = false;
};
constexpr int kP2pLinkEntries = 16;

// The table's lock.
std::mutex& P2pLinkTableMutex();

// With the lock held: the entry and link (1 or 2) of a live connection id, or null.
P2pLinkEntry* FindP2pLinkLocked(int connId, int* link);
// With the lock held: a free entry for the parser's two links; false when none is free.
bool RegisterP2pLinksLocked(HzxmNetParser* parser, int link1, int link2);
// Whether the parser holds an entry.
bool HasP2pLinks(const HzxmNetParser* parser);
// Frees the parser's entry and returns it as it was (inUse clear when there was none).
P2pLinkEntry FreeP2pLinks(const HzxmNetParser* parser);

// P2P client callbacks: find the parser through the table and hand it the event.
void OnP2pLinkConnected(int connId);
void OnP2pLinkClosed(int connId, int reason);
void OnP2pDatagram(int connId, const unsigned char* data, int len);
// The callbacks as the client takes them.
const NatClientCallbacks* P2pLinkCallbacks();
