#pragma once
// The token table of the multilingual model, whose language-tag tokens ("<de>") are left
// out of the text; the first tag with a known piece names the detected language.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"

namespace sonavel {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // Throws what Tokenizer's reader throws.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);
    NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds);

    // Tags removed, "▁" as spaces, trimmed, runs of spaces collapsed to one.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.rawToken(id); }
    const std::string* piece(std::int64_t id) const { return base_.piece(id); }
    // A tag id whose piece is exactly "<code>", or none.
    std::optional<std::int64_t> langTagTokenId(std::string_view languageCode) const;
    // Without the enclosing "<" and ">" when it has both and at least two characters.
    static std::string stripAngleBrackets(std::string_view text);

    const Tokenizer& base() const { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonavel
