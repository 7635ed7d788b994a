/*
 * Loads the tokenizer file through the byte-level BPE reader, turning its not-a-BPE error into
 * invalidModel with the message kept; other exceptions pass through unchanged.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-tokenizer.hpp"

#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {
namespace {

ByteLevelBPETokenizer readTokenizer(const std::filesystem::path& file) {
    try {
        return ByteLevelBPETokenizer::fromFile(file);
    } catch (const NotABPETokenizerError& error) {
        throw LFM3AudioError::invalidModel(error.what());
    }
}

}  // namespace

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& file) : bpe_(readTokenizer(file)) {}

}  // namespace sonavel
