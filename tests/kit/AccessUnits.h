#pragma once
// The reference cut between coded pictures of a whole H.264 Annex B stream, which
// the picture assembler's pictures (fed in pieces) are checked against.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "VORudero/AllStreamParser/common/AnnexB.h"

namespace kit {

// A unit that may open a picture: one that comes before a picture's slices, or a
// slice whose first_mb_in_slice is 0.
bool OpensPicture(std::span<const uint8_t> bytes, const annexb::Nal& n);

// Offsets at which the coded pictures of bytes begin, the first always 0: a
// delimiter, parameter set or SEI after a picture's slices begins the next
// picture, and so does a slice whose first_mb_in_slice is 0 after slices.
void AccessUnitStarts(std::span<const uint8_t> bytes, std::vector<size_t>* starts);

}  // namespace kit
