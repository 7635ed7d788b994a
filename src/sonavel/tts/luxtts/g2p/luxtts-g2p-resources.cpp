// Finding and reading the two data files of the LuxTTS G2P.

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/compression/raw-inflate.hpp"
#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"

#ifndef QUILLBAY_LUXTTS_G2P_RESOURCES_DIR
// A path defined by the build takes precedence over this default.
#define QUILLBAY_LUXTTS_G2P_RESOURCES_DIR ""
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace sonavel {

namespace LuxTtsG2pResources {

// The executable's folder is tried first, so a bundle beside the program wins over the one from
// the build. An empty folder is skipped because the bundle name alone would be looked up in the
// current directory. The error_code overload turns a failed check into "not found" instead of an
// exception.
std::optional<fs::path> locateBundle(const fs::path& executableFolder, const fs::path& buildTimeFolder) {
    for (const fs::path& folder : {executableFolder, buildTimeFolder}) {
        if (folder.empty()) continue;
        std::error_code error;
        const fs::path candidate = folder / bundleName;
        if (fs::is_directory(candidate, error)) return candidate;
    }
    return std::nullopt;
}

// The search runs once, on first use, and its result is kept for the life of the process, a failed
// one included. A bundle put in place later is seen only after a restart.
const std::optional<fs::path>& bundle() {
    static const std::optional<fs::path> located = [] {
        std::error_code error;
        // On Linux this link names the running binary. If it can't be read, the empty path makes
        // locateBundle go straight to the build-time folder.
        const fs::path executable = fs::read_symlink("/proc/self/exe", error);
        return locateBundle(error ? fs::path() : executable.parent_path(), QUILLBAY_LUXTTS_G2P_RESOURCES_DIR);
    }();
    return located;
}

}  // namespace LuxTtsG2pResources

namespace {

std::optional<fs::path> bundledResource(std::string_view name) {
    const auto& bundle = LuxTtsG2pResources::bundle();
    if (!bundle) return std::nullopt;
    std::error_code error;
    const fs::path file = *bundle / name;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    return file;
}

// Turns an absent bundle or file into an exception, so the default constructor fails before it
// reads anything.
fs::path requiredResource(std::string_view name) {
    auto file = bundledResource(name);
    if (!file) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    return *file;
}

// Being noreturn, it lets the helpers below use a value right after their check without another
// branch.
[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// The result refers into document, which must outlive it; readAux keeps the parsed document until
// it is done.
const json& objectMember(const json& document, const char* name) {
    const auto found = document.find(name);
    if (found == document.end() || !found->is_object()) malformedAux();
    return *found;
}

std::vector<std::string> stringArray(const json& value) {
    if (!value.is_array()) malformedAux();
    std::vector<std::string> strings;
    for (const auto& element : value) {
        if (!element.is_string()) malformedAux();
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

// More lenient than the helpers above: a value of the wrong type counts as absent, so a phrase
// with a numeric "mid" still loads, just without that form.
std::optional<std::string> optionalString(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Extra spaces give no empty words: "in  the" yields "in" and "the". At the last word find returns
// npos, which is cut to the size, so at becomes size + 1 and the loop ends.
std::vector<std::string> wordsOf(const std::string& key) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= key.size()) {
        const std::size_t space = std::min(key.find(' ', at), key.size());
        if (space > at) words.push_back(key.substr(at, space - at));
        at = space + 1;
    }
    return words;
}

// A short line and an empty column mean the same thing, no such form, so a line can leave out a
// middle column by writing two tabs in a row.
std::optional<std::string> presentField(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size() || fields[index].empty()) return std::nullopt;
    return std::string(fields[index]);
}

}  // namespace

LuxTtsG2p::LuxTtsG2p() : LuxTtsG2p(requiredResource(LuxTtsG2pResources::lexiconFileName), requiredResource(LuxTtsG2pResources::auxFileName)) {}

LuxTtsG2p::LuxTtsG2p(const fs::path& lexiconURL, const fs::path& auxURL) {
    readLexicon(lexiconURL);
    readAux(auxURL);
}

// Expects a bare deflate stream without a zlib or gzip header. Only decompression errors are
// reworded here; those from reading the file pass through.
void LuxTtsG2p::readLexicon(const fs::path& lexiconURL) {
    const std::string compressed = platform::readFileContents(lexiconURL);
    std::string text;
    try {
        text = platform::inflateRaw(compressed);
    } catch (const platform::InflateError& error) {
        throw LuxTtsError::tokenizerFailed(std::string("cannot decompress lexicon: ") + error.what());
    }
    if (!platform::isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");

    entries_.reserve(140000);
    // rest, line and fields are views into text and copy nothing, so text must stay unchanged
    // until the loop ends. What goes into the table is copied into strings.
    std::string_view rest = text;
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        const std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, lineEnd);
        // The last line may lack a newline; without the min, remove_prefix would be asked for one
        // character more than is left.
        rest.remove_prefix(std::min(lineEnd + 1, rest.size()));
        if (line.empty()) continue;
        fields.clear();
        // Splits on every tab and keeps empty fields: "a", "b", nothing and "c" parted by tabs
        // make four fields, so later columns keep their index.
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        // A line with a word but no second column is skipped without an error.
        if (fields.size() < 2) continue;
        // Filled by position, so the column order must match the field order of Row. Columns past
        // the eighth are ignored.
        Row row{std::string(fields[1]),   presentField(fields, 2), presentField(fields, 3), presentField(fields, 4),
                presentField(fields, 5), presentField(fields, 6), presentField(fields, 7)};
        // If a word occurs twice, its last line wins.
        entries_.insert_or_assign(std::string(fields[0]), std::move(row));
    }
}

void LuxTtsG2p::readAux(const fs::path& auxURL) {
    // A parse error is the parser's own, passed on.
    const json document = json::parse(platform::readFileContents(auxURL));
    if (!document.is_object()) malformedAux();
    // The four sections are required and checked before anything is stored, while single flag sets
    // may be missing.
    const json& phrases = objectMember(document, "phrases");
    const json& homographs = objectMember(document, "homographs");
    const json& flagSets = objectMember(document, "flag_sets");
    const json& letters = objectMember(document, "letters");

    for (const auto& [word, readings] : homographs.items()) {
        if (!readings.is_object()) malformedAux();
        auto& forms = homographs_[word];
        for (const auto& [context, pronunciation] : readings.items()) {
            if (!pronunciation.is_string()) malformedAux();
            forms[context] = pronunciation.get<std::string>();
        }
    }
    for (const auto& [letter, name] : letters.items()) {
        if (!name.is_string()) malformedAux();
        letters_[letter] = name.get<std::string>();
    }

    std::unordered_map<std::string, std::vector<std::string>> sets;
    // Each set must be a list of strings, even one that no fill below asks for.
    for (const auto& [name, words] : flagSets.items()) sets[name] = stringArray(words);
    const auto fill = [&](std::unordered_set<std::string>& into, const char* name) {
        // A set missing from the file adds nothing and raises no error.
        if (const auto found = sets.find(name); found != sets.end()) into.insert(found->second.begin(), found->second.end());
    };
    fill(verbf_, "verbf");
    fill(verbsf_, "verbsf");
    fill(nounf_, "nounf");
    fill(pastf_, "pastf");
    fill(verbextend_, "verbextend");
    // Two sets feed the same table, so phonemizeClause treats the words of both alike.
    fill(pauseWords_, "pause");
    fill(pauseWords_, "brk");
    fill(allcapsWords_, "allcaps");
    if (const auto abbrev = sets.find("abbrev"); abbrev != sets.end()) {
        // Has to follow the allcaps fill: a word in both sets ends up outside allcapsWords_.
        for (const auto& word : abbrev->second) allcapsWords_.erase(word);
    }

    for (const auto& [key, value] : phrases.items()) {
        if (!value.is_object()) malformedAux();
        PhraseEntry entry;
        if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array()) {
            // One flag that isn't a string makes the whole list count for nothing, and atEndOnly
            // stays false.
            const bool allStrings = std::all_of(flags->begin(), flags->end(), [](const json& flag) { return flag.is_string(); });
            entry.atEndOnly = allStrings && std::find(flags->begin(), flags->end(), json("$atend")) != flags->end();
        }
        entry.mid = optionalString(value, "mid");
        entry.midcap = optionalString(value, "midcap");
        entry.final = optionalString(value, "final");
        entry.vowel = optionalString(value, "vowel");
        entry.start = optionalString(value, "start");
        entry.startcap = optionalString(value, "startcap");
        entry.rvar = optionalString(value, "r");
        entry.flagWords = wordsOf(key);
        // phonemizeClause tries no phrase longer than this, so it must cover the longest key. The
        // count is read before entry is moved into the table.
        maxPhraseLength_ = std::max<std::int64_t>(maxPhraseLength_, static_cast<std::int64_t>(entry.flagWords.size()));
        // The key is stored as written, while the lookup builds lower-case words joined by one
        // space, so a key in any other shape would not be matched.
        phrases_.insert_or_assign(key, std::move(entry));
    }
}

}  // namespace sonavel
