#pragma once
// The Japanese front end of the Kokoro synthesiser: the MeCab dictionary of one folder wrapped
// in the lattice tokenizer, and the compound words of its "ja_words.txt" (one per line), turning
// text into phonemes. Calls on one instance run one at a time.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-cutlet.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-tokenizer.hpp"

namespace sonavel {

class JapaneseG2P {
public:
    // Throws the dictionary's errors, platform::FileError / FileReadError for missing or unreadable
    // files, and std::runtime_error when the word list is not UTF-8.
    explicit JapaneseG2P(const std::filesystem::path& directory);

    // Throws KokoroAneError::inputProcessingFailed for blank text and when no phonemes come out.
    std::string phonemize(std::string_view text);

    const JapaneseCutlet::WordSet& dictionaryWords() const { return dictionaryWords_; }

    // The word list's lines (split at every line break, trimmed, empty ones dropped) as a set.
    static JapaneseCutlet::WordSet parseWordList(std::string_view text);

private:
    JapaneseTokenizer tokenizer_;
    JapaneseCutlet::WordSet dictionaryWords_;
    std::mutex mutex_;
};

}  // namespace sonavel
