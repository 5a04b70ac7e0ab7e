#pragma once
// A scratch folder of this process for targets that go through files, memory-backed
// when there is one, removed when the process ends: one left per run would pile up
// in /dev/shm.
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fuzzkit {

class Scratch {
public:
    explicit Scratch(const std::string& stem) {
        const std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        m_path = root + "/vor-fuzz-" + stem + "-" + std::to_string(getpid());
        std::error_code ec;
        std::filesystem::create_directories(m_path, ec);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace fuzzkit
