// Device configuration: each operation hands one configuration call to the
// protocol object on a worker of the player and answers through the delegate.
#include <algorithm>
#include <array>
#include <cstring>

#include "VORudero/VORudero.h"
#include "host/Localized.h"

namespace {

constexpr int kSetupDelayMs = 1000;  // the device needs a moment after the login
// Bounds both the array handed to SetDeviceChannelInfoEx and the channel count setDeviceAlarm
// accepts.
constexpr int kChannelRecords = 16;

// Copies the record's object representation, padding included, so T must be trivially copyable.
// The receiver has only the layout string to tell which struct the bytes hold, so it must match T;
// number stays 0.
template <class T>
BoxedRecord box(const char* layout, const T& record) {
    BoxedRecord b;
    b.layout = layout;
    b.bytes.resize(sizeof(T));
    std::memcpy(b.bytes.data(), &record, sizeof(T));
    return b;
}

// The counterpart of box for plain numbers: bytes stays empty and the value travels in number.
BoxedRecord number(long long v) {
    BoxedRecord b;
    b.layout = "int";
    b.number = v;
    return b;
}

}  // namespace

// Common ending of the record operations, run on the worker. A result above 0 reports type with
// the settings and no error; 0 or less reports failType with an error and no settings. The
// receiver should judge by the error, not by the type: addUserInfo passes 10 for both outcomes,
// and only a failure carries the error with code -10.
void VORudero::recordOperation(const char* name, int result, int type, const char* failText, int failCode,
                               int failType, BoxedSettings settings) {
    // The atomic pointer is read once, so the null check and the call use the same delegate even
    // if setDelegate runs in between. Without a delegate a failure is not logged either.
    VORuderoDelegate* d = m_delegate;
    if (!d) return;
    if (result > 0) {
        d->playerFeedbackSettingsTypeError(this, settings, type, std::nullopt);
    } else {
        log("%s fail %d", name, result);
        // The settings are dropped here because callers box their record whatever the result;
        // after a failure it may still be all zeros.
        d->playerFeedbackSettingsTypeError(this, std::nullopt, failType,
                                           SettingsError{host::Localized("", failText), failCode});
    }
}

// ---- channels ----

void VORudero::getDeviceChanelInfo(const DeviceEndpoint& device) {
    // Stored before the worker starts, because the worker captures no device and reads the
    // settings port back through information().
    setInformation(device);
    startWorker([this] {
        VORuderoDelegate* d = m_delegate;
        // A failed prepare of any kind (zero or negative) is a failed read.
        if (!m_parser || prepare() <= 0) {
            if (d) d->playerFeedbackStatusSettings(this, -1, std::nullopt);
            return;
        }
        // A stop that begins during this wait ends the worker without any answer to the delegate.
        if (!waitRemote(kSetupDelayMs)) return;
        m_parser->InitSetupPort(information().settingPort);
        const int n = m_parser->GetDeviceChanelInfo();
        int tv = m_parser->GetTVMode();
        // A TV mode of -1 is handed on as 0, so the delegate never sees -1 in that record.
        if (tv == -1) tv = 0;
        const int deviceType = m_parser->GetDeviceType();
        // A count of zero or less is itself the status, so 0 reaches the delegate as status 0
        // without settings.
        if (n <= 0) {
            if (d) d->playerFeedbackStatusSettings(this, n, std::nullopt);
            return;
        }
        log("ret channel setting count %d", n);
        std::vector<BoxedRecord> records;
        // A null record is skipped and the loop goes on, so the list can be shorter than the
        // status says: with n = 4 and one null, the delegate gets status 4 and 3 records.
        for (int i = 0; i < n; ++i)
            if (_ChannelInfoSetting* r = m_parser->GetNextChanelInfo()) records.push_back(box("_ChannelInfoSetting", *r));
        if (!d) return;
        // Two answers on the same callback, in this order: status -1111 carries TV mode and then
        // device type, and the second carries the channel records with their count as status.
        d->playerFeedbackStatusSettings(this, -1111, std::vector<BoxedRecord>{number(tv), number(deviceType)});
        d->playerFeedbackStatusSettings(this, n, std::move(records));
    });
}

void VORudero::setDeviceChannelInfo(const _ChannelInfoSetting& setting) {
    // The setting is captured by value, since the caller's reference may be gone when the worker
    // runs. Without a protocol object the result counts as 0.
    startWorker([this, setting] {
        const int r = m_parser ? m_parser->SetDeviceChanelInfo(setting) : 0;
        if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusSettings(this, r > 0 ? -222 : -111, std::nullopt);
    });
}

void VORudero::setDeviceChannelInfoEx(const std::vector<_ChannelInfoSetting>& settings) {
    // The call takes 16 records: any beyond are not copied.
    std::array<_ChannelInfoSetting, kChannelRecords> all{};
    // Fewer than 16 settings leave the rest value-initialised: 3 settings fill the first 3
    // records, 20 fill all 16, and an empty vector copies nothing.
    std::copy_n(settings.begin(), std::min<size_t>(settings.size(), all.size()), all.begin());
    // The worker owns its copy of the array; mutable is needed for data() to give a non-const
    // pointer.
    startWorker([this, all]() mutable {
        const int r = m_parser ? m_parser->SetDeviceChannelInfoEx(all.data()) : 0;
        log("SetDeviceChannelInfoEX nRet %d", r);
        if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusSettings(this, r > 0 ? -111 : -222, std::nullopt);
    });
}

int VORudero::getChannelNumber(const DeviceEndpoint& device) {
    setInformation(device);
    // Runs prepare on the calling thread, so the caller waits for it. A result of 0 counts as
    // failure too and becomes -1.
    if (!m_parser || prepare() <= 0) return -1;
    return m_parser->GetChannelNum();
}

// ---- network ----

void VORudero::getNetworkInfo(const DeviceEndpoint& device, int type) {
    setInformation(device);
    startWorker([this, type] {
        // Both exits are silent: neither a stop during the wait nor a missing protocol object is
        // reported to the delegate.
        if (!waitRemote(kSetupDelayMs) || !m_parser) return;
        m_parser->InitSetupPort(information().settingPort);
        const int n = m_parser->GetNetwork(type);
        // Stays without a value when the count is zero or less, whereas a positive count whose
        // first record is null gives an empty array.
        BoxedSettings settings;
        if (n > 0) {
            settings.emplace();
            for (int i = 0; i < n; ++i) {
                _NetworkSetting* r = m_parser->GetNextNetwork();
                // The first null ends the list, unlike the channel list, which skips nulls; the
                // status passed on is still n.
                if (!r) break;
                settings->push_back(box("_NetworkSetting", *r));
            }
        }
        if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusNetworkSettingsType(this, n, settings, type);
    });
}

void VORudero::setNetworkInfo(const _NetworkSetting& setting, int type) {
    m_networkType = type;
    // Each request writes its own group, also when several run at once.
    startWorker([this, setting, type] {
        if (!m_parser) return;
        m_parser->InitSetupPort(information().settingPort);
        const int r = m_parser->SetNetwork(setting, type);
        if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusSettings(this, r != 0 ? -111 : -222, std::nullopt);
    });
}

// ---- records ----

int VORudero::getSystemInfo() {
    startWorker([this] {
        // Zeroed first, so the bytes boxed below are defined even when no protocol object fills
        // them.
        _SystemInfo_ r{};
        const int n = m_parser ? m_parser->GetSystemInfo(&r) : 0;
        recordOperation("GetSystemInfo", n, 7, "Get fail", -7, -7, std::vector<BoxedRecord>{box("_SystemInfo_", r)});
    });
    return 1;
}

int VORudero::getRecordSet() {
    startWorker([this] {
        _RecordSet_ r{};
        const int n = m_parser ? m_parser->GetRecordSet(&r) : 0;
        recordOperation("GetRecordSet", n, 8, "Get fail", -8, 8, std::vector<BoxedRecord>{box("_RecordSet_", r)});
    });
    return 1;
}

int VORudero::setRecordSet(const _RecordSet_& record) {
    startWorker([this, record] {
        const int n = m_parser ? m_parser->SetRecordSet(record) : 0;
        recordOperation("SetRecordSet", n, -8, "Save fail", -8, -8, std::nullopt);
    });
    return 1;
}

int VORudero::getUserInfo() {
    startWorker([this] {
        _UserManage_ r{};
        const int n = m_parser ? m_parser->GetUserInfo(&r) : 0;
        recordOperation("GetUserInfo", n, 9, "Save fail", -9, -9, std::vector<BoxedRecord>{box("_UserManage_", r)});
    });
    return 1;
}

int VORudero::setUserInfo(const _UserManage_& record) {
    startWorker([this, record] {
        const int n = m_parser ? m_parser->SetUserInfo(record) : 0;
        recordOperation("SetUserInfo", n, -9, "Save Fail", -9, -9, std::nullopt);
    });
    return 1;
}

int VORudero::addUserInfo(const _AddUser_& record) {
    startWorker([this, record] {
        const int n = m_parser ? m_parser->AddUserInfo(record) : 0;
        recordOperation("AddUserInfo", n, 10, "Add User fail", -10, 10, std::nullopt);
    });
    return 1;
}

int VORudero::delUserInfo(const _DelUser_& record) {
    startWorker([this, record] {
        const int n = m_parser ? m_parser->DelUserInfo(record) : 0;
        recordOperation("DelUserInfo", n, 11, "Delete User fail", -11, 11, std::nullopt);
    });
    return 1;
}

int VORudero::getUserPrePri() {
    startWorker([this] {
        _USERPREWPRI_ r{};
        const int n = m_parser ? m_parser->GetUserPrewPri(&r) : 0;
        recordOperation("GetUserPrewPri", n, 12, "Save fail", 12, -12,
                        std::vector<BoxedRecord>{box("_USERPREWPRI_", r)});
    });
    return 1;
}

int VORudero::setUserPrePri(const _USERPREWPRI_& record) {
    startWorker([this, record] {
        const int n = m_parser ? m_parser->SetUserPrewPri(record) : 0;
        recordOperation("SetUserPrewPri", n, 0, "Save fail", -12, -12, std::nullopt);
    });
    return 1;
}

int VORudero::getDeviceAlarm() {
    startWorker([this] {
        hiCFG_ALARM_OUT_ATTR_S out{};
        hiCFG_ALARM_IN_ATTR_S in{};
        _QV_ZSLB_MOTION motion{};
        int n = 0;
        if (m_parser) {
            // The settings port is set up before the alarm call, from the information stored at
            // the time the worker runs.
            m_parser->InitSetupPort(information().settingPort);
            n = m_parser->GetDeviceAlarm(&out, &in, &motion);
        }
        // One answer carries three records in the order out, in, motion, each marked by its own
        // layout name.
        recordOperation("GetDeviceAlarm", n, 13, "Get fail", 13, 13,
                        std::vector<BoxedRecord>{box("hiCFG_ALARM_OUT_ATTR_S", out), box("hiCFG_ALARM_IN_ATTR_S", in),
                                                 box("_QV_ZSLB_MOTION", motion)});
    });
    return 1;
}

int VORudero::setDeviceAlarm(int n, const hiCFG_ALARM_OUT_ATTR_S& out, const hiCFG_ALARM_IN_ATTR_S& in,
                             const _QV_ZSLB_MOTION& motion) {
    startWorker([this, n, out, in, motion] {
        // Stays 0 when the count is refused or there is no protocol object, so recordOperation
        // reports either case as a failed save. Counts 0 and 16 pass the check; -1 and 17 do not.
        int r = 0;
        // The motion record holds 16 channels: a larger count would send memory beyond it.
        if (n < 0 || n > kChannelRecords) {
            log("SetDeviceAlarm: channel count %d refused", n);
        } else if (m_parser) {
            m_parser->InitSetupPort(information().settingPort);
            r = m_parser->SetDeviceAlarm(n, out, in, motion);
        }
        recordOperation("SetDeviceAlarm", r, -13, "Save fail", 13, -13, std::nullopt);
    });
    return 1;
}

int VORudero::getDeviceHDDInfo() {
    startWorker([this] {
        hiCFG_HDD_INFO_S r{};
        const int n = m_parser ? m_parser->GetHDDInfo(&r) : 0;
        recordOperation("GetHDDInfo", n, 14, "Get fail", -14, -14,
                        std::vector<BoxedRecord>{box("hiCFG_HDD_INFO_S", r)});
    });
    return 1;
}
