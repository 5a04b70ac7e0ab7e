#pragma once
// A player delegate that records the callbacks of the configuration operations
// and of the record search, in order, for the suites of those operations.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VORudero/VORudero.h"

namespace playertest {

struct Callback {
    std::string kind;  // "status", "record", "network", "files"
    int status = 0;
    int type = 0;
    BoxedSettings settings = {};
    std::optional<SettingsError> error = {};
    std::vector<VideoFileInfo> files = {};
};

class SettingsRecorder : public VORuderoDelegate {
public:
    // timeout: how long waitFor waits for the callbacks it wants.
    explicit SettingsRecorder(std::chrono::milliseconds timeout) : m_timeout(timeout) {}
    void playerFeedbackStatusVideoFiles(VORudero*, int result, const std::vector<VideoFileInfo>* files) override {
        Callback c{"files", result};
        if (files) c.files = *files;
        add(std::move(c));
    }
    void playerFeedbackStatusSettings(VORudero*, int status, const BoxedSettings& s) override {
        add({"status", status, 0, s});
    }
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings& s, int type,
                                         const std::optional<SettingsError>& e) override {
        add({"record", 0, type, s, e});
    }
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int status, const BoxedSettings& s, int type) override {
        add({"network", status, type, s});
    }
    // Waits for n callbacks in all, returns all there are.
    std::vector<Callback> waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait_for(l, m_timeout, [&] { return m_got.size() >= n; });
        return m_got;
    }

private:
    void add(Callback c) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_got.push_back(std::move(c));
        m_cv.notify_all();
    }
    const std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Callback> m_got;
};

}  // namespace playertest
