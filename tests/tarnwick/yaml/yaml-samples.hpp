#pragma once
// Seeded, deterministic front-matter values for the emitter and reader tests: texts that
// need quoting or escapes, look-alikes of numbers, booleans, nulls and timestamps, floats
// of every magnitude, integers, timestamps, nested mappings and lists, multi-line text.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/yaml/yaml-emitter.hpp"

namespace tarnwick::testing {

struct SampleProfile {
    // Only what PyYAML's safe_dump can be given and writes as the emitter does: unique,
    // non-empty, one-line keys of fewer than 128 scalars, and no text holding U+0085.
    bool pyyamlComparable = false;
};

// The bytes of a text of hexadecimal digit pairs, as the Python oracles print texts.
std::string unhex(std::string_view hex);

class YAMLSamples {
public:
    YAMLSamples(std::uint64_t seed, SampleProfile profile) : random_(seed), profile_(profile) {}

    std::vector<YAMLPair> document();
    YAMLNode node(int depth);
    std::string text();
    std::string key();
    double floating();
    // Canonical plain texts: decimal integers and timestamps as the reader's values re-emit.
    std::string integerText();
    std::string timestampText();

private:
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::vector<YAMLPair> pairs(int depth, std::size_t count);

    std::mt19937_64 random_;
    SampleProfile profile_;
};

// Structural equality that counts a NaN equal to a NaN.
bool sameNode(const YAMLNode& a, const YAMLNode& b);

}  // namespace tarnwick::testing
