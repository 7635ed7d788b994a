/*
 * Checks an Ed25519 signature with libcrypto: the raw public key becomes a key object, a context
 * is bound to it, and one call verifies the whole message. A wrong length, a refused key and a
 * mismatch all give false.
 */
#include "platform/digest/ed25519.hpp"

#include <memory>

#include <openssl/evp.h>

#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

#define QUILLBAY_ED25519_FUNCTIONS(X) \
    X(EVP_PKEY_new_raw_public_key) X(EVP_PKEY_free) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) \
    X(EVP_DigestVerifyInit) X(EVP_DigestVerify)

QUILLBAY_ENTRY_POINTS(Ed25519Crypto, ed25519Crypto, "libcrypto", QUILLBAY_ED25519_FUNCTIONS, "libcrypto.so.3")

const unsigned char* bytesOf(std::span<const std::byte> bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

}  // namespace

bool verifyEd25519(std::span<const std::byte> publicKey, std::span<const std::byte> signature,
                   std::span<const std::byte> message) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    const auto& crypto = ed25519Crypto();
    // The library's own free functions serve as deleters, so key and context are released on each
    // return.
    std::unique_ptr<EVP_PKEY, decltype(crypto.EVP_PKEY_free)> key(
        crypto.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()),
        crypto.EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(crypto.EVP_MD_CTX_free)> context(crypto.EVP_MD_CTX_new(), crypto.EVP_MD_CTX_free);
    // Ed25519 signs the message itself, never a digest of it, so there is no message digest to name.
    if (!context || crypto.EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only exactly 1 means a match: a mismatch gives 0 and other errors may be negative, which a
    // plain truth test would accept.
    return crypto.EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
}

}  // namespace platform
