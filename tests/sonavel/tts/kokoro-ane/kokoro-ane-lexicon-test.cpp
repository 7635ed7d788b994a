/*
 * Checks that a lexicon file loads into maps of joined pronunciations, that only its lower map is
 * required, and that a malformed file is refused as a whole with an error naming it. The tests
 * write small files into a temporary folder and load them from there.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Writes the Python literal as JSON with Python's own encoder.
void writeJson(const std::filesystem::path& file, const std::string& pythonLiteral) {
    // The literal is pasted into the script as source, so it must be valid in Python as well as in
    // JSON: true or null would not work. The path goes in as an argument and needs no quoting.
    // ensure_ascii=False leaves the phonemes as UTF-8 in the file instead of escapes.
    const auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import json, sys\nwith open(sys.argv[1], 'w', encoding='utf-8') as f: json.dump(" + pythonLiteral +
             ", f, ensure_ascii=False)",
         file.string()});
    // A failed assertion leaves only this helper; the calling test goes on and then fails at the
    // load.
    ASSERT_EQ(result.status, 0) << result.error;
}

// Returns the description of the expected error. An exception of another type passes through and
// fails the test, and a load that succeeds is recorded as a failure.
std::string loadFailure(const std::filesystem::path& file) {
    try {
        KokoroAneLexicon::contentsOf(file);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        return error.description();
    }
    ADD_FAILURE() << "loaded";
    return {};
}

TEST(KokoroAneLexicon, JoinsEveryPronunciationAtLoad) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / "fr_lexicon_cache.json";
    // The empty list must stay in the map as an empty pronunciation rather than vanish. "haricot"
    // is listed twice to show that the set holds it once, and the unknown key must not stop the
    // load.
    writeJson(file, R"({"lower": {"chat": ["ʃ", "a"], "vide": [], "été": ["e", "t", "e"]},
                        "caseSensitive": {"Paris": ["p", "a", "ʁ", "i"]},
                        "hAspire": ["haricot", "héros", "haricot"],
                        "comment": "ignored"})");
    const auto lexicon = KokoroAneLexicon::contentsOf(file);
    EXPECT_EQ(lexicon.lower, (std::unordered_map<std::string, std::string>{{"chat", "ʃa"}, {"vide", ""}, {"été", "ete"}}));
    EXPECT_EQ(lexicon.caseSensitive.at("Paris"), "paʁi");
    EXPECT_EQ(lexicon.hAspireWords, (std::unordered_set<std::string>{"haricot", "héros"}));
}

TEST(KokoroAneLexicon, NeedsOnlyTheLowerMap) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / "es_lexicon_cache.json";
    writeJson(file, R"({"lower": {"gato": ["ɡ", "a", "t", "o"]}})");
    const auto lexicon = KokoroAneLexicon::contentsOf(file);
    EXPECT_EQ(lexicon.lower.at("gato"), "ɡato");
    EXPECT_TRUE(lexicon.caseSensitive.empty());
    EXPECT_TRUE(lexicon.hAspireWords.empty());
    EXPECT_TRUE(KokoroAneLexicon::empty().lower.empty());
}

TEST(KokoroAneLexicon, RefusesWholeFilesOfAnotherShape) {
    testsupport::TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string json;  // a Python literal
    };
    // Each file has one fault: a string in place of a list, a number among the phones, no lower
    // map, an array at the top, and a list where a map belongs.
    const Case cases[] = {
        {"string.json", R"({"lower": {"chat": "ʃa"}})"},
        {"number.json", R"({"lower": {"chat": ["ʃ", 1]}})"},
        {"no-lower.json", R"({"caseSensitive": {"A": ["ˈA"]}})"},
        {"array.json", R"([{"lower": {}}])"},
        {"bad-case.json", R"({"lower": {}, "caseSensitive": ["x"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeJson(folder / c.name, c.json);
        // rfind with position 0 tests for a prefix. The parser's own reason follows the colon and
        // is left open.
        EXPECT_EQ(loadFailure(folder / c.name).rfind(std::string("KokoroAne input processing failed: Failed to load lexicon cache ") + c.name + ": ", 0), 0u);
    }
    // Cut-off JSON cannot come from the encoder, so this file is written directly.
    testsupport::writeFile(folder / "broken.json", "{\"lower\": {");
    EXPECT_NE(loadFailure(folder / "broken.json").find("lexicon cache broken.json: "), std::string::npos);
    // A missing file is the lexicon's error naming the file, not a file-system error.
    EXPECT_NE(loadFailure(folder / "gb_lexicon_cache.json").find("Failed to load lexicon cache gb_lexicon_cache.json: "),
              std::string::npos);
}

}  // namespace
}  // namespace sonavel
