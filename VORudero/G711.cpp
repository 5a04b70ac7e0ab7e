/*
 * Expands A-law codes to linear samples arithmetically, one code at a time.
 */
#include "G711.h"

int16_t alaw2linear(uint8_t code) {
    const int a = code ^ 0x55;
    const int segment = (a & 0x70) >> 4;
    int t = (a & 0x0F) << 4;
    switch (segment) {
        case 0: t += 8; break;
        case 1: t += 0x108; break;
        // Each further segment doubles the step: 0x2A gives segment 7, 504 << 6 = 32256, negated.
        default: t = (t + 0x108) << (segment - 1); break;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

size_t G711ADecode(const uint8_t* in, size_t n, int16_t* out) {
    if (in == nullptr || out == nullptr) return 0;
    for (size_t i = 0; i < n; ++i) out[i] = alaw2linear(in[i]);
    return n;
}
