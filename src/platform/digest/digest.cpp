/*
 * Computes SHA-1 and SHA-256 digests with libcrypto, over buffers, files or input arriving in
 * blocks. A Digest owns one OpenSSL context, which the constructor starts, update feeds and finish
 * closes; the file and one-shot helpers run that same sequence. OpenSSL failures are thrown as
 * runtime_error, file failures as filesystem_error.
 */
#include "platform/digest/digest.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

// libcrypto is opened on the first digest rather than at every program start.
#define QUILLBAY_CRYPTO_FUNCTIONS(X) \
    X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_sha1) X(EVP_sha256) X(EVP_DigestInit_ex) \
    X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)

QUILLBAY_ENTRY_POINTS(Crypto, crypto, "libcrypto", QUILLBAY_CRYPTO_FUNCTIONS, "libcrypto.so.3")

}  // namespace

// Owns the OpenSSL context, so it is freed even when the Digest constructor throws;
// EVP_MD_CTX_free accepts null.
struct Digest::Context {
    EVP_MD_CTX* context = nullptr;
    ~Context() { crypto().EVP_MD_CTX_free(context); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->context = crypto().EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == Algorithm::sha1 ? crypto().EVP_sha1() : crypto().EVP_sha256();
    if (context_->context == nullptr || crypto().EVP_DigestInit_ex(context_->context, md, nullptr) != 1) {
        throw std::runtime_error("could not start a digest");
    }
}

// Defaulted here because unique_ptr needs the complete Context to delete it. A moved-from Digest
// has no context and must not be updated or finished.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) {
    // An empty view may hold a null pointer, so it is not passed on; it would not alter the
    // digest.
    if (!bytes.empty() && crypto().EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("digest update failed");
    }
}

void Digest::update(std::span<const std::uint8_t> bytes) {
    update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Digest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto().EVP_DigestFinal_ex(context_->context, out, &length) != 1) throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string digestFile(const std::filesystem::path& file, Digest state) {
    // Reads errno when called, so it must directly follow the failing system call.
    const auto failure = [&](const char* what) {
        return std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
    };
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) throw failure("could not open");
    // Closes the descriptor on each way out, including an exception from update.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    std::vector<char> block(1 << 20);
    while (true) {
        const ssize_t count = ::read(descriptor, block.data(), block.size());
        // A read interrupted by a signal is repeated; a count of 0 means the end of the file.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw failure("could not read");
        if (count == 0) break;
        state.update(std::string_view(block.data(), static_cast<std::size_t>(count)));
    }
    return state.finish();
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> digestOf(Digest::Algorithm algorithm, std::string_view bytes) {
    Digest digest(algorithm);
    digest.update(bytes);
    std::string raw = digest.finish();
    std::array<std::uint8_t, N> out{};
    // N must not exceed the digest's length, so callers pair 20 with SHA-1 and 32 with SHA-256.
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(raw[i]);
    return out;
}
}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return digestOf<32>(Digest::Algorithm::sha256, bytes); }
std::array<std::uint8_t, 20> sha1(std::string_view bytes) { return digestOf<20>(Digest::Algorithm::sha1, bytes); }

std::string lowercaseHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned bytes keep the shifted index within 0 to 15: 0xAF gives "a", then "f".
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string lowercaseHex(std::span<const std::uint8_t> bytes) {
    return lowercaseHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
