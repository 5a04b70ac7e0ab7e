/*
 * Cuts byte strings into pieces by a policy and joins messages into one stream. lengths() decides
 * the sizes and split() only walks them across the data, so both agree for the same policy. The
 * sizes add up to n, no piece is empty, and n = 0 gives no piece.
 */
#include "Split.h"

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

namespace kit {

std::vector<size_t> SplitPolicy::lengths(size_t n) const {
    std::vector<size_t> out;
    switch (kind) {
    case Kind::Whole:
        if (n) out.push_back(n);
        break;
    case Kind::SingleBytes:
        out.assign(n, 1);
        break;
    case Kind::AtOffset:
        // A cut at 0 or at the end would leave an empty piece, so it falls back to the whole: n =
        // 10 with offset 3 gives 3 and 7, with offset 10 just 10.
        if (offset > 0 && offset < n) {
            out = {offset, n - offset};
        } else if (n) {
            out.push_back(n);
        }
        break;
    case Kind::Random: {
        // Seeded anew in each call, so one policy gives the same cuts every time.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<size_t> piece(1, maxPiece ? maxPiece : 1);
        for (size_t left = n; left > 0;) {
            size_t k = piece(rng);
            if (k > left) k = left;
            out.push_back(k);
            left -= k;
        }
        break;
    }
    }
    return out;
}

std::vector<Bytes> SplitPolicy::split(const Bytes& data) const {
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t k : lengths(data.size())) {
        out.emplace_back(data.begin() + at, data.begin() + at + k);
        at += k;
    }
    return out;
}

std::string SplitPolicy::name() const {
    switch (kind) {
    case Kind::Whole: return "whole";
    case Kind::SingleBytes: return "single bytes";
    case Kind::AtOffset: return "split at " + std::to_string(offset);
    case Kind::Random: return "random seed " + std::to_string(seed) + " max " + std::to_string(maxPiece);
    }
    return "?";
}

std::vector<SplitPolicy> AllSplits(size_t n, int randomSeeds) {
    std::vector<SplitPolicy> out{SplitPolicy::Whole(), SplitPolicy::SingleBytes()};
    for (size_t k = 1; k < n; ++k) out.push_back(SplitPolicy::AtOffset(k));
    // Seed 1 has pieces of up to 8 bytes, seed 8 of up to 57.
    for (int s = 1; s <= randomSeeds; ++s) out.push_back(SplitPolicy::Random(static_cast<uint32_t>(s), 1 + s * 7));
    return out;
}

Bytes Coalesce(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
    return out;
}

Bytes ReadFixture(const std::string& name) {
    std::ifstream in(std::string(VOR_FIXTURE_DIR) + "/" + name, std::ios::binary);
    // Does not end the test: a missing file is noted as a failure and gives empty bytes.
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kit
