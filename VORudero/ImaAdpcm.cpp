/*
 * Turns each 4-bit code into a signed step added to the running predictor, then picks the next
 * step size from the code just read.
 */
#include "ImaAdpcm.h"

#include <algorithm>

namespace {

constexpr int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Bit 3 is the sign, so both halves match: magnitudes 0..3 shrink the step, 4..7 grow it.
constexpr int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

size_t ImaAdpcmDecode(const uint8_t* in, size_t n, int16_t* out, ImaAdpcmState* state) {
    if (in == nullptr || out == nullptr || state == nullptr || n == 0) return 0;
    int predictor = state->predictor;
    int index = std::clamp<int>(state->index, 0, 88);
    int step = kStepTable[index];
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int nibble : {in[i] >> 4, in[i] & 0x0F}) {
            // The index moves on here, but step keeps its old value until this code's difference
            // is done.
            index = std::clamp(index + kIndexTable[nibble], 0, 88);
            // Each term is truncated separately, which the encoder must match: code 7 at step 7
            // gives 0 + 7 + 3 + 1 = 11, then index 8 and step 16.
            int diff = step >> 3;
            if (nibble & 4) diff += step;
            if (nibble & 2) diff += step >> 1;
            if (nibble & 1) diff += step >> 2;
            predictor = (nibble & 8) ? predictor - diff : predictor + diff;
            predictor = std::clamp(predictor, -32768, 32767);
            step = kStepTable[index];
            out[k++] = static_cast<int16_t>(predictor);
        }
    }
    state->predictor = static_cast<int16_t>(predictor);
    state->index = static_cast<int8_t>(index);
    return k;
}
