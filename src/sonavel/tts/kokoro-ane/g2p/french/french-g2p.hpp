#pragma once
// The French front end of Kokoro: the lexicon cache and the built-in overrides first, the
// French rules for stress, elision, liaison and spacing, and for words neither knows a
// fallback (the multilingual model in practice) whose answers are kept for the life of the
// object, so that each missing word costs one run. Calls are serialised.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

namespace sonavel {

class FrenchG2P {
public:
    // A word (lower case, letters only) in citation notation ("ʼ" first for an aspirated h),
    // or none when there is no answer. May throw; must be safe to call from any thread.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback);

    // The text's phoneme string. Throws only what the fallback throws; answers given before
    // it threw stay remembered.
    std::string phonemize(std::string_view text);

private:
    bool isLexiconEntry(const std::string& word) const;

    std::mutex lock_;
    KokoroAneLexicon lexicon_;
    Fallback fallback_;
    // Every word sent to the fallback, with its answer; empty when there was none.
    std::unordered_map<std::string, std::string> fallbackCache_;
};

}  // namespace sonavel
