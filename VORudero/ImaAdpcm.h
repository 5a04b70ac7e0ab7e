#pragma once
// IMA/DVI ADPCM decoding: two 4-bit codes per byte, high nibble first.
#include <cstddef>
#include <cstdint>

// Carried from one frame to the next of the same stream.
struct ImaAdpcmState {
    int16_t predictor = 0;
    int8_t index = 0;  // 0..88
};

// Decodes n bytes into 2n samples (`out` must hold them) starting from `state`
// and writes the final predictor and index back. Returns 2n, or 0 when the
// input, the output, the state or n is missing or zero. An index outside 0..88
// in the state is clamped before use.
size_t ImaAdpcmDecode(const uint8_t* in, size_t n, int16_t* out, ImaAdpcmState* state);
