#pragma once
// A 64-bit FNV-1a digest of the numbers that fix how something draws, for finding kept
// pictures by what they show. Never 0, which callers keep for "not known".

#include <cstdint>
#include <cstring>

namespace platform::ui::detail {

class Digest {
public:
    Digest() = default;
    // Continues from a digest made before.
    explicit Digest(std::uint64_t from) : h_(from) {}

    Digest& add(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return addBits(bits);
    }
    Digest& addBits(std::uint64_t bits) {
        h_ = (h_ ^ bits) * 1099511628211ull;
        return *this;
    }
    std::uint64_t value() const { return h_ | 1; }

private:
    std::uint64_t h_ = 1469598103934665603ull;
};

}  // namespace platform::ui::detail
