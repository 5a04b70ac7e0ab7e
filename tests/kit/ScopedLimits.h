/*
 * Keeps the old values in a guard object that writes the new ones when made and the old ones back
 * when destroyed, so guards over the same values must end in reverse order, as nested scopes do.
 */
#pragma once
// Shrinks the protocol layer's time limits, or sets a protocol setting, for one
// test and restores them after.
#include <string>

#include "base/ProtocolSettings.h"
#include "base/SysLimits.h"
#include "tests/kit/FrameProbe.h"  // ScopedStopLinger

namespace kit {

class ScopedLimits {
public:
    // A field left out takes its default here, not the limit in force: {.recvMs = 200} also writes
    // connectMs 15000 and stopMs 500.
    struct Values {
        int connectMs = 15000;
        int recvMs = 15000;
        int sendMs = 15000;
        int sleepPercent = 100;
        int stopMs = 500;
    };
    explicit ScopedLimits(Values v) : m_saved(read()) { write(v); }
    ~ScopedLimits() { write(m_saved); }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    static Values read() {
        auto& l = vor::Limits();
        return {l.connectMs.load(), l.recvMs.load(), l.sendMs.load(), l.sleepPercent.load(), l.stopMs.load()};
    }
    static void write(const Values& v) {
        auto& l = vor::Limits();
        l.connectMs = v.connectMs;
        l.recvMs = v.recvMs;
        l.sendMs = v.sendMs;
        l.sleepPercent = v.sleepPercent;
        l.stopMs = v.stopMs;
    }
    Values m_saved;
};

class ScopedSetting {
public:
    ScopedSetting(const char* key, const std::string& value) : m_key(key), m_saved(vor::ProtocolSetting(key)) {
        vor::SetProtocolSetting(key, value);
    }
    ~ScopedSetting() { vor::SetProtocolSetting(m_key, m_saved); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    // Only the pointer is kept, so the key text must outlive the guard, as a literal does.
    const char* m_key;
    std::string m_saved;
};

}  // namespace kit
