/*
 * Splits a run of token ids into readable text and a detected language: ids in the tag set are
 * kept from the wrapped token table's decode and supply the language instead. The tag set is fixed
 * at construction, and both decode and langTagTokenId consult it.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-tokenizer.hpp"

#include <vector>

namespace sonavel {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded decoded;
    std::vector<std::int64_t> kept;
    kept.reserve(ids.size());
    for (auto id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            kept.push_back(id);
            continue;
        }
        // A tag id without a piece leaves the language unset, so a later tag can still supply it;
        // once it is set, further tags are only dropped.
        if (!decoded.detectedLanguage) {
            if (const auto* tag = base_.piece(id)) decoded.detectedLanguage = stripAngleBrackets(*tag);
        }
    }
    auto text = base_.decode(kept);
    decoded.text.reserve(text.size());
    // Dropping a tag can bring two spaces together; the second is left out here.
    for (char c : text) {
        if (c == ' ' && !decoded.text.empty() && decoded.text.back() == ' ') continue;
        decoded.text += c;
    }
    return decoded;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view languageCode) const {
    std::string wanted = "<" + std::string(languageCode) + ">";
    // The set iterates in ascending order, so the lowest id wins when two tags share a piece.
    for (auto id : langTagTokenIds_) {
        const auto* tag = base_.piece(id);
        if (tag && *tag == wanted) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

}  // namespace sonavel
