// ZSXW bytes from a device: the first input byte picks the reader (the media
// connection's program stream into the demultiplexer, whose records are one
// picture each, or into the kit's reference whose records are the packets of a
// frame; or control-connection bytes into the login-reply and device-information
// readers) and the chunk sizes; the rest is the stream. Whatever arrives, frames
// come out whole with bounded lengths, and nothing is read or written out of
// bounds (ASan) or leaked.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"
#include "VORudero/AllStreamParser/zsxw/Zsxw.h"
#include "tests/kit/PsPacketsReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    const int mode = data[0] % 3;
    const size_t chunk = 1 + static_cast<size_t>(data[0] / 3) * 145;  // 1 .. 12326 bytes
    if (mode == 1) {
        (void)zsxw::ReadLoginReply({data + 1, size - 1 < 8 ? size - 1 : 8});
        zsxw::DeviceInfoReader reader;
        for (size_t at = 1; at < size && !reader.complete();) {
            size_t n = size - at < chunk ? size - at : chunk;
            if (n > reader.want()) n = reader.want();
            reader.input(data + at, n);
            at += n;
        }
        const zsxw::ZsxwDeviceInfo info = reader.info();
        VOR_FUZZ_CHECK(info.ChannelCount() >= -128 && info.ChannelCount() <= 127);
        return 0;
    }
    // A small bound, so long runs of continued packets and large pictures reach it.
    const size_t cap = kit::PsPacketsReference::kInitialAssembly + kit::PsPacketsReference::kGrowStep;
    CFrameList list(8);
    auto check = [&] {
        while (FrameInfo* f = list.GetNextNote()) {
            VOR_FUZZ_CHECK(f->pContent != nullptr && f->nLength > 0 && f->nLength <= cap);
            VOR_FUZZ_CHECK(f->nFrameType == 1 && f->nCodecType == 0);
            volatile char last = f->pContent[f->nLength - 1];  // the whole payload is readable
            (void)last;
        }
    };
    if (mode == 2) {
        kit::PsPacketsReference reference(&list, cap);
        for (size_t at = 1; at < size; at += chunk) {
            const size_t n = size - at < chunk ? size - at : chunk;
            const int r = reference.Input(data + at, n);
            VOR_FUZZ_CHECK(r == 0 || r == -1);
            VOR_FUZZ_CHECK(reference.AssemblyCapacity() <= cap && reference.Carried() <= ps::kCarryMax);
            check();
        }
        return 0;
    }
    auto ctx = ps::CreatePsDemux(&list, cap);
    VOR_FUZZ_CHECK(ctx != nullptr);
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        VOR_FUZZ_CHECK(ps::InputPsData(ctx.get(), data + at, n) == 0);
        VOR_FUZZ_CHECK(ctx->walker.Carried() <= ps::kCarryMax && ctx->pictures.Held() <= cap + 16);
        check();
    }
    return 0;
}
