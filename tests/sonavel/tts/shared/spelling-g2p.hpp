#pragma once
// A scripted English neural G2P for the synthesisers' tests: "g2p_vocab.json" and the encoder
// and decoder bundles in a kokoro folder, over models registered under prefix. The model spells
// every lower-case word letter by letter (each letter its own phoneme); other characters are
// unknown to it, so a word without a lower-case letter gives no phoneme.

#include <atomic>
#include <filesystem>
#include <string>

namespace sonavel::testing {

// runs, when given, counts the words decoded.
void writeSpellingG2P(const std::filesystem::path& kokoroFolder, const std::string& prefix, std::atomic<int>* runs = nullptr);

}  // namespace sonavel::testing
