// The recorder's work per file on a stream without B-frames (the 720p25 stream
// of the recording benchmark, 8 s), beside a reference that does what the
// recorder did before it read pictures for their order: the same conversion to
// lengths, the same writes, index and movie box, in the same run. Files go to
// /dev/shm (tmpfs) where there is one, so the disk does not drown the difference.
// With --benchmark_repetitions and --benchmark_enable_random_interleaving the two
// alternate (bench/run does so).
//
// For information, the recorder on a stream with B-frames (CIF, pyramid) when the
// recording tests' streams have been made (make-fixtures.sh --recording).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/MP4Chunk.h"
#include "VORudero/recording/MP4Maker.h"
#include "tests/fakes/DvripWire.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

Frames accessUnits(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const kit::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Frames out;
    for (const auto& au : fakes::dvrip::CutAccessUnits(file))
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(au.offset),
                         file.begin() + static_cast<std::ptrdiff_t>(au.offset + au.length));
    return out;
}

// Memory-backed when there is one, and removed when the run ends: a folder left per
// run would pile up in /dev/shm.
const std::string& folder() {
    static const struct Scratch {
        std::string path = "/tmp";
        bool made = false;
        Scratch() {
            std::string t = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/bench-mp4-XXXXXX");
            made = mkdtemp(t.data()) != nullptr;
            if (made) path = t;
        }
        ~Scratch() {
            std::error_code ec;
            if (made) std::filesystem::remove_all(path, ec);
        }
    } scratch;
    return scratch.path;
}

const Frames& plainStream() {
    static const Frames f = accessUnits(std::string(VOR_FIXTURE_DIR) + "/generated/h264-720p25.h264");
    return f;
}

void recordWithRecorder(benchmark::State& state, const Frames& frames, int width, int height) {
    if (frames.empty()) {
        state.SkipWithError("stream missing: run tests/fixtures/make-fixtures.sh --bench (and --recording)");
        return;
    }
    const std::string path = folder() + "/recorder.mp4";
    size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    for (auto _ : state) {
        // The last round's file: the recorder makes a new name rather than write over it.
        ::unlink(path.c_str());
        MP4Maker maker;
        maker.setNewPictureSizeEndsFile(true);
        maker.startEx(path);
        for (const auto& f : frames) {
            maker.initMP4Ex(25, width, height);
            benchmark::DoNotOptimize(maker.addH264FrameEx(f.data(), f.size()));
        }
        benchmark::DoNotOptimize(maker.stopEx());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * frames.size()),
                                                    benchmark::Counter::kIsRate);
}

void RecorderPlain720p(benchmark::State& state) { recordWithRecorder(state, plainStream(), 1280, 720); }
BENCHMARK(RecorderPlain720p)->Unit(benchmark::kMillisecond);

// What the recorder did per frame before: convert, write, enter in the index; then the movie box.
void ReferencePlain720p(benchmark::State& state) {
    const Frames& frames = plainStream();
    if (frames.empty()) {
        state.SkipWithError("stream missing: run tests/fixtures/make-fixtures.sh --bench");
        return;
    }
    const std::string path = folder() + "/reference.mp4";
    size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    std::vector<uint8_t> converted;
    FrameUnits units;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        MP4Chunk chunk;
        chunk.setUp(kMP4FrameCapacity, kMP4BufferCapacity);
        chunk.writeHeader(0);
        benchmark::DoNotOptimize(::write(fd, chunk.buffer(), chunk.length()));
        chunk.clear();
        ParameterSets kept;
        uint32_t at = kMP4HeaderSize, count = 0;
        for (const auto& f : frames) {
            chunk.setVideo(25, 1280, 720);
            ConvertStartCodesToLengths(f.data(), f.size(), converted, &units);
            const bool idr = units.idr;
            // The parameter sets of the first frame that has them.
            for (size_t unit = 0; !kept.complete() && unit + 4 <= converted.size();) {
                const size_t n = size_t{converted[unit]} << 24 | size_t{converted[unit + 1]} << 16 |
                                 size_t{converted[unit + 2]} << 8 | converted[unit + 3];
                kept.keep(converted.data() + unit + 4, n);
                unit += 4 + n;
            }
            benchmark::DoNotOptimize(::write(fd, converted.data(), converted.size()));
            chunk.enterFrame(at, static_cast<uint32_t>(converted.size()), idr);
            at += static_cast<uint32_t>(converted.size());
            ++count;
        }
        const uint32_t mdat = at - kMP4HeaderSize + 8;
        const uint8_t size[4] = {uint8_t(mdat >> 24), uint8_t(mdat >> 16), uint8_t(mdat >> 8), uint8_t(mdat)};
        benchmark::DoNotOptimize(::pwrite(fd, size, 4, kMP4MdatSizeOffset));
        const int32_t entries = chunk._frmIndex;
        chunk.clear();
        chunk._frmIndex = entries;
        chunk._gopsize = static_cast<int32_t>(count);
        const H264ParameterSets sets = kept.description();
        chunk.setParameterSets(&sets);
        chunk.writeTail();
        benchmark::DoNotOptimize(::pwrite(fd, chunk.buffer(), chunk.length(), at));
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * frames.size()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(ReferencePlain720p)->Unit(benchmark::kMillisecond);

void RecorderBFramesCif(benchmark::State& state) {
    static const Frames frames = accessUnits(std::string(VOR_FIXTURE_DIR) + "/generated/rec-pyramid.h264");
    recordWithRecorder(state, frames, 352, 288);
}
BENCHMARK(RecorderBFramesCif)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
