/*
 * Hands text to two installed C functions and returns what they produce as an owned string. The
 * function pair sits in one process-wide slot behind a mutex: install and installLibraryIfNone
 * write it, and spokenForm copies it out before calling. normalize is spokenForm with the input as
 * its fallback.
 */
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

#include <mutex>

#include "textnorm/textnorm.h"

namespace sonavel::SynthesisTextNormalizer {
namespace {

struct Installed {
    std::mutex lock;
    CInterface functions;
};

// A function-local static is built on the first call, so an install made during another file's
// static initialisation still finds a constructed mutex.
Installed& installed() {
    static Installed instance;
    return instance;
}

constexpr std::pair<Language, std::string_view> codes[] = {
    {Language::english, "en"}, {Language::mandarin, "zh"}, {Language::japanese, "ja"}, {Language::french, "fr"},
    {Language::spanish, "es"}, {Language::german, "de"},   {Language::hindi, "hi"},
};

}  // namespace

std::string_view rawValue(Language language) {
    for (const auto& [candidate, code] : codes) {
        if (candidate == language) return code;
    }
    return {};
}

std::optional<Language> languageFromRawValue(std::string_view code) {
    for (const auto& [language, candidate] : codes) {
        if (candidate == code) return language;
    }
    return std::nullopt;
}

void install(CInterface functions) {
    const std::lock_guard hold(installed().lock);
    // Half a pair is stored as an empty one, so the other functions need to test only tnFst to
    // know that freeString is there too.
    installed().functions = functions.tnFst && functions.freeString ? functions : CInterface{};
}

void installLibraryIfNone() {
    const std::lock_guard hold(installed().lock);
    if (!installed().functions.tnFst) installed().functions = {.tnFst = textnorm_tn_fst, .freeString = textnorm_free_string};
}

std::optional<std::string> spokenForm(std::string_view text, Language language) {
    CInterface functions;
    {
        // The lock covers only the copy: the library call runs without it, and a concurrent
        // install cannot mix two pairs.
        const std::lock_guard hold(installed().lock);
        functions = installed().functions;
    }
    if (!functions.tnFst) return std::nullopt;
    // A NUL inside the text ends it, as the C string does.
    const std::string cText(text.substr(0, text.find('\0')));
    char* result = functions.tnFst(cText.c_str(), std::string(rawValue(language)).c_str());
    if (result == nullptr) return std::nullopt;
    // The text is copied before freeString releases the buffer it came from.
    std::string spoken(result);
    functions.freeString(result);
    return spoken;
}

std::string normalize(std::string_view text, Language language) {
    return spokenForm(text, language).value_or(std::string(text));
}

}  // namespace sonavel::SynthesisTextNormalizer
