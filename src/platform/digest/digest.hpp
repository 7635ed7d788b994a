#pragma once
// Message digests over OpenSSL's libcrypto.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Incremental digest; feed blocks with update, then call finish once.
class Digest {
public:
    enum class Algorithm { sha1, sha256 };
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    // The raw digest: 20 bytes for SHA-1, 32 for SHA-256.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Feeds a file's bytes into state in blocks of 1 MiB (never the whole file at once) and
// finishes it. Throws std::filesystem::filesystem_error when the file cannot be opened
// (a symbolic link is not followed) or read.
std::string digestFile(const std::filesystem::path& file, Digest state);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::array<std::uint8_t, 20> sha1(std::string_view bytes);

// Two lowercase hexadecimal digits per byte, no separator.
std::string lowercaseHex(std::string_view bytes);
std::string lowercaseHex(std::span<const std::uint8_t> bytes);

}  // namespace platform
