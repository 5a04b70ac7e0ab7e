/*
 * Adds scripted configuration, search and playback calls to the scripted stream parser it derives
 * from. Most calls go through result, which logs the name and looks up the scripted value; fill
 * builds on it for getters that write into a caller's record, and pop hands out queued records. A
 * few calls log themselves and return a plain field instead. m_callMutex guards the log and the
 * hand-out of records, while the other public fields are read without it, so a test sets them
 * before the code under test runs.
 */
#pragma once
// A scripted protocol object that also answers the configuration calls, in the
// manner of the configuration-capable protocol class: the test sets each call's
// result, getters fill their records with a marker byte, queued channel and
// network records are handed out one by one, and every call is recorded in order.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/ScriptedParser.h"

namespace fakes {

class ScriptedConfigParser : public ScriptedParser {
public:
    // Result of each configuration call by name (absent: 1).
    std::map<std::string, int> results;
    uint8_t marker = 0x5A;  // fills the records the getters write
    int tvMode = 0;
    int deviceType = 38418;
    int channelNum = 16;
    int searchResult = 0;
    std::vector<_ChannelInfoSetting> channelRecords;  // handed out by GetNextChanelInfo
    std::vector<_NetworkSetting> networkRecords;      // handed out by GetNextNetwork
    std::vector<VideoFileInfo> files;                 // handed out by GetNextVideoFile

    // What the calls received.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> l(m_callMutex);
        return m_calls;
    }
    int setupPort = -1;
    std::vector<_ChannelInfoSetting> channelsWritten;
    int alarmCount = -1;
    int networkTypeWritten = -1;
    int nextVideoFileCalls = 0;

    int playResult = 1;
    // The comma operator logs the call first and then yields the value.
    int PlayVideoFile(VideoFileInfo) override { return note("PlayVideoFile"), playResult; }
    int PausePlayBack() override { return note("PausePlayBack"), 0; }
    int ResumePlayBack() override { return note("ResumePlayBack"), 0; }
    int SeekPlayBack(TimeInfo) override { return note("SeekPlayBack"), 0; }
    // Leaves no entry in the call log.
    int InitConnect(char*, int) override { return 0; }
    void InitSetupPort(int port) override {
        note("InitSetupPort");
        setupPort = port;
    }
    int GetChannelNum() override { return note("GetChannelNum"), channelNum; }
    int SearchVideoFile(TimeInfo, TimeInfo, int, int) override { return note("SearchVideoFile"), searchResult; }
    // Counted in nextVideoFileCalls instead of the log, and the final call that finds the list
    // empty counts too. The pointer refers to m_file, so the next successful call overwrites the
    // record.
    VideoFileInfo* GetNextVideoFile() override {
        std::lock_guard<std::mutex> l(m_callMutex);
        ++nextVideoFileCalls;
        if (files.empty()) return nullptr;
        m_file = files.front();
        files.erase(files.begin());
        return &m_file;
    }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return result("SetDeviceChanelInfo"); }
    int SetDeviceChannelInfoEx(_ChannelInfoSetting* settings) override {
        // Reads 16 records whatever channelNum says, so the caller must pass at least that many.
        // They are stored even when the scripted result is a failure.
        channelsWritten.assign(settings, settings + 16);
        return result("SetDeviceChannelInfoEx");
    }
    int GetDeviceChanelInfo() override {
        const int r = result("GetDeviceChanelInfo");
        // A positive result only means success and is replaced by the number of records still
        // queued: with three queued and nothing scripted, the caller gets 3. Zero or a negative
        // result is passed on as it is.
        return r > 0 ? static_cast<int>(channelRecords.size()) : r;
    }
    _ChannelInfoSetting* GetNextChanelInfo() override { return pop(channelRecords, m_channel); }
    int GetTVMode() override { return note("GetTVMode"), tvMode; }
    int GetDeviceType() override { return note("GetDeviceType"), deviceType; }
    int SetNetwork(_NetworkSetting, int type) override {
        // Keeps the type only; the settings record is dropped.
        networkTypeWritten = type;
        return result("SetNetwork");
    }
    int GetNetwork(int) override {
        const int r = result("GetNetwork");
        return r > 0 ? static_cast<int>(networkRecords.size()) : r;
    }
    _NetworkSetting* GetNextNetwork() override { return pop(networkRecords, m_network); }
    int GetRecordSet(_RecordSet_* out) override { return fill(out, "GetRecordSet"); }
    int SetRecordSet(_RecordSet_) override { return result("SetRecordSet"); }
    int GetSystemInfo(_SystemInfo_* out) override { return fill(out, "GetSystemInfo"); }
    int GetUserInfo(_UserManage_* out) override { return fill(out, "GetUserInfo"); }
    int SetUserInfo(_UserManage_) override { return result("SetUserInfo"); }
    int AddUserInfo(_AddUser_) override { return result("AddUserInfo"); }
    int DelUserInfo(_DelUser_) override { return result("DelUserInfo"); }
    int GetUserPrewPri(_USERPREWPRI_* out) override { return fill(out, "GetUserPrewPri"); }
    int SetUserPrewPri(_USERPREWPRI_) override { return result("SetUserPrewPri"); }
    int GetHDDInfo(hiCFG_HDD_INFO_S* out) override { return fill(out, "GetHDDInfo"); }
    int GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S* out, hiCFG_ALARM_IN_ATTR_S* in, _QV_ZSLB_MOTION* motion) override {
        // These two records are filled whatever the result, while out is filled only on success.
        std::memset(in, marker, sizeof *in);
        std::memset(motion, marker, sizeof *motion);
        return fill(out, "GetDeviceAlarm");
    }
    int SetDeviceAlarm(int count, hiCFG_ALARM_OUT_ATTR_S, hiCFG_ALARM_IN_ATTR_S, _QV_ZSLB_MOTION) override {
        alarmCount = count;
        return result("SetDeviceAlarm");
    }

private:
    void note(const std::string& name) {
        std::lock_guard<std::mutex> l(m_callMutex);
        m_calls.push_back(name);
    }
    int result(const std::string& name) {
        // note locks and releases m_callMutex itself, so it has to come before the lock below; the
        // mutex is not recursive.
        note(name);
        std::lock_guard<std::mutex> l(m_callMutex);
        auto it = results.find(name);
        return it == results.end() ? 1 : it->second;
    }
    template <class T>
    int fill(T* out, const std::string& name) {
        const int r = result(name);
        // On failure the caller's record stays untouched. On success every byte is the marker, so
        // with 0x5A a 32-bit field reads 0x5A5A5A5A. T must be a plain record that memset may
        // overwrite.
        if (r > 0) std::memset(out, marker, sizeof *out);
        return r;
    }
    template <class T>
    T* pop(std::vector<T>& queue, T& slot) {
        std::lock_guard<std::mutex> l(m_callMutex);
        if (queue.empty()) return nullptr;
        // Copied out before the erase, which would leave a pointer into the vector referring to
        // another record or to none. The caller's pointer stays valid as long as this object, but
        // its contents last only until the next successful pop of the same kind.
        slot = queue.front();
        queue.erase(queue.begin());
        return &slot;
    }

    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_callMutex;
    std::vector<std::string> m_calls;
    VideoFileInfo m_file{};
    _ChannelInfoSetting m_channel{};
    _NetworkSetting m_network{};
};

}  // namespace fakes
