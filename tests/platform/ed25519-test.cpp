/*
 * Checks verifyEd25519 against a published vector and against signatures made on the spot by the
 * openssl program. signWithOpenssl writes the message to a file, makes a key, signs, and hands
 * back the raw public key and signature for the verifier. Each call that must fail differs from
 * the good one in just one of key, signature and message, so the refusal can be laid to that part.
 */
#include "platform/digest/ed25519.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

// Takes two digits as one byte; with an odd count the last digit is dropped, so "abc" gives the
// single byte ab.
std::vector<std::byte> ed25519Hex(std::string_view hex) {
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

std::vector<std::byte> ed25519Bytes(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

// A key made by `openssl genpkey`: its raw public half and its signature over message.
struct OpensslSignature {
    std::vector<std::byte> publicKey, signature;
};

OpensslSignature signWithOpenssl(const testsupport::TemporaryFolder& folder, const std::string& name, std::string_view message) {
    const auto key = folder / (name + ".pem"), input = folder / (name + ".message"), output = folder / (name + ".sig"),
               der = folder / (name + ".der");
    testsupport::writeFile(input, message);
    // The order matters: signing and exporting the public half both read the key file that the
    // first command makes.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()},
             {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", input.string(), "-out", output.string()},
             {"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", der.string()}}) {
        const auto result = testsupport::runCommand(command);
        EXPECT_EQ(result.status, 0) << result.error;
    }
    const std::string publicDer = testsupport::readFile(der);
    // The DER form of an Ed25519 public key is a short header followed by the 32 raw bytes, so the
    // tail is the key.
    return {ed25519Bytes(publicDer.substr(publicDer.size() - 32)), ed25519Bytes(testsupport::readFile(output))};
}

TEST(Ed25519, VerifiesTheReferenceVectorAndOpensslSignatures) {
    // RFC 8032, section 7.1, test 1: the empty message.
    const auto key = ed25519Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto signature = ed25519Hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(verifyEd25519(key, signature, {}));

    testsupport::TemporaryFolder folder;
    std::string message(100000, '\0');
    // As 31 is odd, the bytes run through all 256 values, zero included.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
    const auto ours = signWithOpenssl(folder, "ours", message);
    const auto theirs = signWithOpenssl(folder, "theirs", message);
    const auto bytes = ed25519Bytes(message);
    EXPECT_TRUE(verifyEd25519(ours.publicKey, ours.signature, bytes));

    auto flipped = bytes;
    flipped[54321] ^= std::byte{0x01};
    auto badSignature = ours.signature;
    badSignature[10] ^= std::byte{0x80};
    EXPECT_FALSE(verifyEd25519(ours.publicKey, ours.signature, flipped));
    EXPECT_FALSE(verifyEd25519(ours.publicKey, badSignature, bytes));
    EXPECT_FALSE(verifyEd25519(theirs.publicKey, ours.signature, bytes));
    // A key or signature one byte short is answered with false, not with an exception.
    EXPECT_FALSE(verifyEd25519(std::span(ours.publicKey).first(31), ours.signature, bytes));
    EXPECT_FALSE(verifyEd25519(ours.publicKey, std::span(ours.signature).first(63), bytes));
}

}  // namespace
}  // namespace platform
