/*
 * Loads the tokenizer dictionary and the compound word list from one folder, then serves phonemize
 * calls from them. Text is trimmed, handed to JapaneseCutlet with both resources, and an empty
 * result is turned into an error. The word set does not change after construction.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-g2p.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

std::string readWordList(const std::filesystem::path& file) {
    std::string text = platform::readFileContents(file);
    if (!platform::isValidUtf8(text)) throw std::runtime_error(fmt::format("{} is not UTF-8 text", file.string()));
    return text;
}

}  // namespace

JapaneseCutlet::WordSet JapaneseG2P::parseWordList(std::string_view text) {
    JapaneseCutlet::WordSet words;
    std::u32string line;
    // Ends the current line. CRLF causes two calls, and the second sees an empty line that adds
    // nothing.
    const auto take = [&] {
        auto word = platform::trimming(platform::fromScalars(line), platform::isSpaceSeparatorOrTab);
        if (!word.empty()) words.insert(std::move(word));
        line.clear();
    };
    for (char32_t scalar : platform::toScalars(text)) {
        if (isLineBreak(scalar)) {
            take();
        } else {
            line.push_back(scalar);
        }
    }
    // The last line may have no line break after it.
    take();
    return words;
}

// The dictionary is loaded before the word list, so its errors surface first when both are bad.
JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)),
      dictionaryWords_(parseWordList(readWordList(directory / KokoroAneConstants::japaneseWordListFile))) {}

std::string JapaneseG2P::phonemize(std::string_view text) {
    std::lock_guard lock(mutex_);
    const std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
    auto phonemes = JapaneseCutlet::phonemize(trimmed, tokenizer_, dictionaryWords_);
    if (phonemes.empty()) {
        // Quotes the text as the caller passed it, before trimming.
        throw KokoroAneError::inputProcessingFailed(fmt::format("Japanese G2P produced no phonemes for '{}'.", text));
    }
    return phonemes;
}

}  // namespace sonavel
