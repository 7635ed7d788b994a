#pragma once
// One language's pronunciation lexicon, read from a lexicon cache file: a JSON object whose
// "lower" member maps lower-case words to arrays of phoneme tokens, with an optional
// "caseSensitive" map keyed by the written form and an optional "hAspire" list of French
// words that begin with an aspirated h. The arrays are joined once, at load.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {
class JsonValue;
}

namespace sonavel {

// A word map of a lexicon cache file as written: word to its phoneme tokens. Throws
// platform::JsonError when the value is not an object of arrays of strings.
using LexiconEntries = std::unordered_map<std::string, std::vector<std::string>>;
LexiconEntries lexiconEntries(const platform::JsonValue& map);

struct KokoroAneLexicon {
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> caseSensitive;
    std::unordered_set<std::string> hAspireWords;

    // The whole file or nothing: any failure to read or decode it throws
    // KokoroAneError::inputProcessingFailed naming the file.
    static KokoroAneLexicon contentsOf(const std::filesystem::path& file);
    static const KokoroAneLexicon& empty();
};

}  // namespace sonavel
