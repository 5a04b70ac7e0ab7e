// DVRIP media parsing throughput: the bytes of a 720p stream through the message
// and unit cutters into the frame lists, fed in 1-byte and 64 KiB chunks. The
// reference is copying the same bytes once (memcpy), measured in the same run.
#include "ParserBench.h"

BENCHMARK(bench::DvripParse)->Arg(1)->Arg(65536)->Unit(benchmark::kMillisecond);
using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, dvrip, &bench::DvripStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
