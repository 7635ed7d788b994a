/*
 * Loads a pronunciation lexicon from a JSON file into two maps and hands out copies.
 * ensureLoaded() reads and filters into local maps and moves them into the members only after the
 * checks pass, so lexicons() does not see a half-filled pair. One mutex guards the maps and the
 * loaded flag.
 */
#include "sonavel/tts/shared/lexicon-asset-cache.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/shared/tts-error.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// A word stays in the map even when its last token is removed, so the number of entries does not
// change.
LexiconEntries keepingAllowed(LexiconEntries entries, const std::set<std::string, std::less<>>& allowed) {
    for (auto& [word, tokens] : entries) {
        std::erase_if(tokens, [&](const std::string& token) { return !allowed.contains(token); });
    }
    return entries;
}

}  // namespace

std::string LexiconAssetCache::englishFileName(bool british) {
    return british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json";
}

void LexiconAssetCache::ensureLoaded(const fs::path& kokoroDirectory, const std::set<std::string, std::less<>>& allowedTokens,
                                     std::string_view fileName) {
    const std::lock_guard hold(lock_);
    // The arguments are not compared with those of the earlier load, so one object serves one file
    // and one token set. An empty case-sensitive map makes the next call read the file again.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;

    const fs::path file = kokoroDirectory / fileName;
    std::error_code ignored;
    // A failed query counts as a missing file, as exists() then returns false.
    if (!fs::exists(file, ignored)) {
        throw TTSError::processingFailed(fmt::format("Missing lexicon cache (expected {})", fileName));
    }

    LexiconEntries lower;
    LexiconEntries caseSensitive;
    try {
        const auto json = platform::JsonValue::parse(platform::readFileContents(file));
        lower = keepingAllowed(lexiconEntries(json.at("lower")), allowedTokens);
        caseSensitive = keepingAllowed(lexiconEntries(json.at("caseSensitive")), allowedTokens);
    } catch (const std::exception& failure) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed(fmt::format("Failed to load lexicon cache: {}", failure.what()));
    }

    if (lower.empty()) {
        throw TTSError::processingFailed(fmt::format("{} had no entries within the allowed token set", fileName));
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger().info(fmt::format("Loaded lexicon cache: {} entries", wordToPhonemes_.size()));
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    const std::lock_guard hold(lock_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
    const std::lock_guard hold(lock_);
    return isLoaded_;
}

}  // namespace sonavel
