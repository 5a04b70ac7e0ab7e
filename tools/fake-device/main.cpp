// Serves a protocol fake on 127.0.0.1 until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/fakes/FakeDevice.h"

namespace {

// sig_atomic_t with volatile is the type that a signal handler may write while the main flow reads
// it. The handler does nothing else, and the wait loop tests the flag each time pause returns.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The stream also decides the exit status: 0 for requested help on stdout, 2 for a usage error on
// stderr.
int usage(FILE* out) {
    std::fprintf(out,
                 "usage: fake-device PROTOCOL [--port N] [--stream FILE] [--user NAME] [--password TEXT] [--channels N]\n"
                 "       fake-device --list\n");
    return out == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(stderr);
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") return usage(stdout);
    if (first == "--list") {
        for (const auto& f : fakes::Fakes()) std::printf("%-12s %s\n", f.name.c_str(), f.description.c_str());
        return 0;
    }
    fakes::FakeOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a trailing name without one is an error: in "fake-device
        // X --port", i is 2 and argc is 3.
        if (i + 1 >= argc) return usage(stderr);
        const char* value = argv[++i];
        if (arg == "--port") options.port = static_cast<uint16_t>(std::atoi(value));
        else if (arg == "--stream") options.streamPath = value;
        else if (arg == "--user") options.user = value;
        else if (arg == "--password") options.password = value;
        else if (arg == "--channels") options.channels = std::atoi(value);
        else return usage(stderr);
    }
    // The protocol name is checked only here, after the options, so a bad option is reported
    // first.
    auto fake = fakes::MakeFake(first, options);
    if (!fake) {
        std::fprintf(stderr, "fake-device: unknown protocol \"%s\"; known:", first.c_str());
        for (const auto& f : fakes::Fakes()) std::fprintf(stderr, " %s", f.name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Prints the port reported by the fake itself, not the one in the options.
    std::printf("fake-device: %s listening on %s:%u\n", first.c_str(), fake->host().c_str(), fake->port());
    // Piped stdout is usually buffered, and the process is about to block, so without the flush a
    // waiting script might not see the address.
    std::fflush(stdout);
    while (!g_stop) ::pause();
    return 0;
}
