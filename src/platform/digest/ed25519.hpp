#pragma once
// Ed25519 signature checks over OpenSSL's libcrypto.

#include <cstddef>
#include <span>

namespace platform {

// Whether signature (64 bytes) is publicKey's (32 raw bytes) over the whole message. False
// for a key or signature of another length and for a key that is no curve point.
bool verifyEd25519(std::span<const std::byte> publicKey, std::span<const std::byte> signature,
                   std::span<const std::byte> message);

}  // namespace platform
