/*
 * Turns a parsed lexicon cache file into pronunciation maps in two passes: lexiconEntries copies
 * out the token lists, then each list is joined into one string per word. contentsOf runs reading,
 * parsing and both passes inside one handler, so a failure in any of them leaves as a single error
 * type and no half-filled lexicon gets out.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

std::unordered_map<std::string, std::string> pronunciations(const LexiconEntries& entries) {
    std::unordered_map<std::string, std::string> out;
    out.reserve(entries.size());
    for (const auto& [word, tokens] : entries) {
        std::string pronunciation;
        // Joined with no separator: the tokens "b" and "a" become "ba", so token borders are lost
        // from here on.
        for (const auto& token : tokens) pronunciation += token;
        out.emplace(word, std::move(pronunciation));
    }
    return out;
}

}  // namespace

LexiconEntries lexiconEntries(const platform::JsonValue& map) {
    LexiconEntries entries;
    for (const auto& [word, value] : map.asObject()) {
        std::vector<std::string> tokens;
        for (const auto& token : value.asArray()) tokens.push_back(token.asString());
        entries.insert_or_assign(word, std::move(tokens));  // a repeated key: the last one holds
    }
    return entries;
}

KokoroAneLexicon KokoroAneLexicon::contentsOf(const std::filesystem::path& file) {
    try {
        const auto json = platform::JsonValue::parse(platform::readFileContents(file));
        KokoroAneLexicon lexicon;
        lexicon.lower = pronunciations(lexiconEntries(json.at("lower")));
        if (const auto* caseSensitive = json.findPresent("caseSensitive")) lexicon.caseSensitive = pronunciations(lexiconEntries(*caseSensitive));
        if (const auto* hAspire = json.findPresent("hAspire")) {
            for (const auto& word : hAspire->asArray()) lexicon.hAspireWords.insert(word.asString());
        }
        return lexicon;
    } catch (const std::exception& failure) {
        // The message carries the file name without its folder, followed by the cause's own text.
        throw KokoroAneError::inputProcessingFailed(
            fmt::format("Failed to load lexicon cache {}: {}", file.filename().string(), failure.what()));
    }
}

const KokoroAneLexicon& KokoroAneLexicon::empty() {
    // Built at the first call and shared by later ones; the reference stays valid until the
    // program ends.
    static const KokoroAneLexicon lexicon;
    return lexicon;
}

}  // namespace sonavel
