#pragma once
// The two model families of the unified recognisers (English, and multilingual with the
// language its encoder is prompted with), their file names, repositories, blank and
// prompt ids, the encoder precisions and the prompt languages.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

enum class UnifiedEncoderPrecision { int8, fp16 };
const std::array<UnifiedEncoderPrecision, 2>& allUnifiedEncoderPrecisions();
std::string_view rawValue(UnifiedEncoderPrecision precision);  // "int8", "fp16"
// Exactly a raw value (letter case included), or none.
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view text);

// The raw value of each case is its name; `automatic` is "auto".
enum class NemotronUnifiedLanguage {
    automatic, bg, cs, da, de, el, en, es, et, fi, fr, hr, hu, it, lt, lv, mt, nl, pl, pt, ro, ru, sk, sl, sv, uk,
};
const std::array<NemotronUnifiedLanguage, 26>& allNemotronUnifiedLanguages();
std::string_view rawValue(NemotronUnifiedLanguage language);
std::optional<NemotronUnifiedLanguage> nemotronUnifiedLanguageFromRawValue(std::string_view text);
std::int64_t promptId(NemotronUnifiedLanguage language);

class UnifiedModelFamily {
public:
    static UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language) { return UnifiedModelFamily(language); }
    static UnifiedModelFamily parakeetEnglish() { return UnifiedModelFamily(std::nullopt); }

    bool isParakeetEnglish() const { return !language_; }
    // The prompt language of the multilingual family.
    std::optional<NemotronUnifiedLanguage> language() const { return language_; }

    std::string displayName() const;
    std::string decoderFile() const;
    std::string jointDecisionFile() const;
    std::string vocab() const { return "vocab.json"; }
    std::string metadata() const { return "metadata.json"; }
    std::int64_t blankIdx() const { return language_ ? 4095 : 1024; }
    std::optional<std::int64_t> promptId() const;
    Repo repo() const { return language_ ? Repo::nemotronUnified : Repo::parakeetUnified; }
    // File names never depend on the language.
    std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;
    // e.g. "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc".
    std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) const;

    bool operator==(const UnifiedModelFamily&) const = default;

private:
    explicit UnifiedModelFamily(std::optional<NemotronUnifiedLanguage> language) : language_(language) {}
    std::string prefix() const { return language_ ? "nemotron_unified" : "parakeet_unified"; }

    std::optional<NemotronUnifiedLanguage> language_;
};

}  // namespace sonavel
