#pragma once
// Random identifiers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 128-bit UUID. Its text form is the canonical 36-character one in upper case
// ("0F8FAD5B-D9CB-469F-A165-70867728950E").
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;  // all zeros
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Version 4 from the kernel's random source. Throws std::runtime_error when no
    // random bytes can be had.
    static Uuid random();
    // The 36-character form with hyphens, in either case; none for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;
    const Bytes& bytes() const { return bytes_; }

    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;

private:
    Bytes bytes_{};
};

struct UuidHash {
    std::size_t operator()(const Uuid& uuid) const noexcept;
};

// Uuid::random().text().
std::string randomUuid();

}  // namespace platform
