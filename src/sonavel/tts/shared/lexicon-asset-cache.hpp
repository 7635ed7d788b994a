#pragma once
// One synthesiser's English pronunciation lexicon: a word map and a case-sensitive map to
// phoneme tokens, read once from a lexicon cache file of its model folder ("lower" and
// "caseSensitive", both required) and cut down to the tokens the synthesiser's model knows.
// Operations are serialised; readers get copies.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

namespace sonavel {

class LexiconAssetCache {
public:
    struct Lexicons {
        LexiconEntries word;
        LexiconEntries caseSensitive;
    };

    // "gb_lexicon_cache.json" or "us_lexicon_cache.json".
    static std::string englishFileName(bool british);

    // Returns at once once loaded with a case-sensitive map that holds words. Throws
    // TTSError::processingFailed for a missing file (nothing changes), a file whose "lower"
    // map is empty (nothing changes) or one that cannot be read or decoded (both maps emptied).
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string, std::less<>>& allowedTokens,
                      std::string_view fileName);

    Lexicons lexicons() const;
    bool isLoaded() const;

private:
    mutable std::mutex lock_;
    LexiconEntries wordToPhonemes_;
    LexiconEntries caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonavel
