#pragma once
// G.711 A-law expansion to 16-bit linear samples.
#include <cstddef>
#include <cstdint>

// The linear value of one A-law code.
int16_t alaw2linear(uint8_t code);

// Expands n codes into n samples; returns n. `out` must hold n samples.
size_t G711ADecode(const uint8_t* in, size_t n, int16_t* out);
