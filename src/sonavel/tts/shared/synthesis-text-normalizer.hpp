#pragma once
// Written text to its spoken form with the grammar of one of seven languages, through the
// text-normalisation library's C interface (textnorm_tn_fst, its result released with
// textnorm_free_string), whose two functions are installed: by the program at start-up, and
// at the latest by the synthesisers' live effects. Until then, and whenever the library
// gives nothing, the text comes back unchanged. Never fails; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace sonavel::SynthesisTextNormalizer {

enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

// "en", "zh", "ja", "fr", "es", "de", "hi".
std::string_view rawValue(Language language);
// Exactly the seven codes, case-sensitive.
std::optional<Language> languageFromRawValue(std::string_view code);

struct CInterface {
    char* (*tnFst)(const char* text, const char* language) = nullptr;
    void (*freeString)(char* text) = nullptr;
};

// The library's functions; an interface without both removes them again.
void install(CInterface functions);
// Installs the normalisation library's own two functions when none are installed; every
// synthesiser's live effects call it, so that its grammar stage works in any program that
// synthesises.
void installLibraryIfNone();

std::string normalize(std::string_view text, Language language);
// The same, or none when the library is absent or gives nothing: what EnglishTextNormalizer
// takes as its grammar.
std::optional<std::string> spokenForm(std::string_view text, Language language);

}  // namespace sonavel::SynthesisTextNormalizer
