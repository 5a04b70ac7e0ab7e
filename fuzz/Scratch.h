#pragma once
// A scratch folder of this process for targets that go through files, memory-backed
// when there is one, removed when the process ends: one left per run would pile up
// in /dev/shm. libFuzzer ends a run stopped with Ctrl-C or SIGTERM with _Exit, past
// every destructor: on those signals the folder goes from the handler (system calls
// only), on the main thread, then the handler that was there (libFuzzer's) or the
// default action runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace fuzzkit {

namespace scratch {

constexpr int kFolders = 4;
constexpr size_t kPathMax = 256;
inline char g_folders[kFolders][kPathMax];   // "" for a free place
inline struct sigaction g_before[2];          // SIGINT, SIGTERM
inline bool g_installed = false;

// Removes name (under the folder parent) with all it holds; false when it stays.
inline bool RemoveTree(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, 0) == 0) return true;
    if (errno != EISDIR || depth > 16) return false;
    const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        // Entries removed while the folder is read may hide others: read it again
        // until a pass removes nothing.
        for (bool removed = true; removed;) {
            removed = false;
            ::lseek(dir, 0, SEEK_SET);
            alignas(8) char entries[4096];
            long n;
            while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
                for (long at = 0; at < n;) {
                    // struct linux_dirent64: inode (8), offset (8), length (2), type (1), name.
                    unsigned short length;
                    std::memcpy(&length, entries + at + 16, sizeof length);
                    const char* entry = entries + at + 19;
                    at += length;
                    if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
                    removed |= RemoveTree(dir, entry, depth + 1);
                }
            }
        }
        ::close(dir);
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

inline void OnSignal(int signal, siginfo_t* info, void* context) {
    // The main thread runs the inputs: on another thread the handler would remove
    // the folder while the input under way goes on writing into it (and makes it
    // again). It gets the signal instead, and handles it stopped where it was.
    const pid_t process = ::getpid();
    if (::syscall(SYS_gettid) != process) {
        ::syscall(SYS_tgkill, process, process, signal);
        return;
    }
    const int saved = errno;
    for (char* folder : g_folders)
        if (folder[0]) RemoveTree(AT_FDCWD, folder, 0);
    errno = saved;
    const struct sigaction& before = g_before[signal == SIGINT ? 0 : 1];
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction) before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
    } else {
        // The default action, once this handler returns (the signal is blocked until then).
        ::sigaction(signal, &before, nullptr);
        ::raise(signal);
    }
}

inline void Keep(const std::string& path) {
    if (path.size() >= kPathMax) return;
    for (char* folder : g_folders)
        if (!folder[0]) {
            std::memcpy(folder, path.c_str(), path.size() + 1);
            break;
        }
    if (g_installed) return;
    g_installed = true;
    struct sigaction ours {};
    ours.sa_sigaction = OnSignal;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    const int caught[] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i) {
        // A signal the run was started to ignore stays ignored.
        if (::sigaction(caught[i], nullptr, &g_before[i]) == 0 && !(g_before[i].sa_flags & SA_SIGINFO) &&
            g_before[i].sa_handler == SIG_IGN)
            continue;
        ::sigaction(caught[i], &ours, nullptr);
    }
}

inline void Forget(const std::string& path) {
    for (char* folder : g_folders)
        if (path == folder) folder[0] = 0;
}

}  // namespace scratch

class Scratch {
public:
    explicit Scratch(const std::string& stem) {
        const std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        m_path = root + "/vor-fuzz-" + stem + "-" + std::to_string(getpid());
        // Known to the handler before it exists: a signal right after the folder
        // is made would otherwise end the run past it.
        scratch::Keep(m_path);
        std::error_code ec;
        std::filesystem::create_directories(m_path, ec);
    }
    ~Scratch() {
        scratch::Forget(m_path);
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
