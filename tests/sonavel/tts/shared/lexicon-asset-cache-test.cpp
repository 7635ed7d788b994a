/*
 * Tests a cache that reads word-to-token lists from a JSON file and drops the tokens a model does
 * not allow. The fixtures are written by Python with escaped non-ASCII text, so reading them also
 * tests the unescaping. Each test takes one cache object through a series of loads, and later
 * checks depend on what the earlier ones left in it, so the order of the steps matters.
 */
#include "sonavel/tts/shared/lexicon-asset-cache.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/shared/tts-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Writes a lexicon cache file with Python's json module (non-ASCII written as \u escapes).
void writeWithPython(const fs::path& file, const std::string& pythonValue) {
    // The value is pasted into the program as a Python expression. Objects, arrays, strings and
    // numbers read the same in JSON and Python, but true, false and null would not. The path
    // travels as an argument and needs no quoting.
    const auto run = testsupport::runCommand(
        {testsupport::systemPython(), "-c", "import json, sys; open(sys.argv[1], 'w').write(json.dumps(" + pythonValue + "))",
         file.string()});
    ASSERT_EQ(run.status, 0) << run.error;
}

// Gives the error text, or "(loaded)" when nothing was thrown, so a missing error shows up as a
// plain string mismatch. Exceptions of other types pass through and fail the test.
std::string failure(LexiconAssetCache& cache, const fs::path& folder, std::string_view name,
                    const std::set<std::string, std::less<>>& allowed = {"h", "ə", "l", "O"}) {
    try {
        cache.ensureLoaded(folder, allowed, name);
    } catch (const TTSError& error) {
        EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
        return error.description();
    }
    return "(loaded)";
}

TEST(LexiconAssetCache, KeepsOnlyTheModelsTokensInOrder) {
    testsupport::TemporaryFolder folder;
    writeWithPython(folder / "us_lexicon_cache.json",
                    R"({"lower": {"hello": ["h", "ə", "x", "l", "O", "l"], "zzz": ["x", "y"]},
                        "caseSensitive": {"Hello": ["h", "ɛ", "l", "O"]}, "extra": 1})");
    LexiconAssetCache cache;
    EXPECT_FALSE(cache.isLoaded());
    cache.ensureLoaded(folder.path(), {"h", "ə", "l", "O"}, LexiconAssetCache::englishFileName(false));
    EXPECT_TRUE(cache.isLoaded());
    const auto lexicons = cache.lexicons();
    // Only "x" is dropped from "hello", and both "l" tokens stay in place. "zzz" loses every token
    // but keeps its key with an empty list.
    EXPECT_EQ(lexicons.word, (LexiconEntries{{"hello", {"h", "ə", "l", "O", "l"}}, {"zzz", {}}}));
    EXPECT_EQ(lexicons.caseSensitive, (LexiconEntries{{"Hello", {"h", "l", "O"}}}));

    // Loaded with words in the case-sensitive map: no further call reads anything.
    fs::remove(folder / "us_lexicon_cache.json");
    // Any real read would fail here: the name is that of the other file, which was never written,
    // and the allowed set is empty.
    cache.ensureLoaded(folder.path(), {}, LexiconAssetCache::englishFileName(true));
    EXPECT_EQ(cache.lexicons().word, lexicons.word);
}

TEST(LexiconAssetCache, RefusesMissingEmptyAndMalformedFiles) {
    testsupport::TemporaryFolder folder;
    LexiconAssetCache cache;
    EXPECT_EQ(LexiconAssetCache::englishFileName(true), "gb_lexicon_cache.json");
    EXPECT_EQ(failure(cache, folder.path(), "gb_lexicon_cache.json"),
              "Processing failed: Missing lexicon cache (expected gb_lexicon_cache.json)");

    // An empty case-sensitive map keeps the cache reading its file on every call.
    writeWithPython(folder / "a.json", R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder.path(), {"h"}, "a.json");
    writeWithPython(folder / "a.json", R"({"lower": {"hullo": ["h"]}, "caseSensitive": {}})");
    // The same name now holds "hullo" instead of "hello", so the new word can only come from a
    // second read.
    cache.ensureLoaded(folder.path(), {"h"}, "a.json");
    EXPECT_EQ(cache.lexicons().word, (LexiconEntries{{"hullo", {"h"}}}));

    // A missing file and an empty "lower" map leave what was loaded.
    EXPECT_EQ(failure(cache, folder.path(), "none.json"), "Processing failed: Missing lexicon cache (expected none.json)");
    writeWithPython(folder / "empty.json", R"({"lower": {}, "caseSensitive": {"Hi": ["h"]}})");
    // The entry under "caseSensitive" does not make up for the empty "lower" map.
    EXPECT_EQ(failure(cache, folder.path(), "empty.json"),
              "Processing failed: empty.json had no entries within the allowed token set");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(cache.lexicons().word, (LexiconEntries{{"hullo", {"h"}}}));

    // A file that does not decode empties both maps.
    const std::pair<const char*, std::string> malformed[] = {
        {"no-case.json", R"({"lower": {"hello": ["h"]}})"},
        {"wrong-type.json", R"({"lower": {"hello": "h"}, "caseSensitive": {}})"},
        {"array.json", R"([1, 2])"},
    };
    for (const auto& [name, value] : malformed) {
        SCOPED_TRACE(name);
        writeWithPython(folder / name, value);
        // Loading a.json again gives each round something to lose, so the emptying can be seen.
        // Its case-sensitive map is empty, so the failing call that follows does read its file.
        cache.ensureLoaded(folder.path(), {"h"}, "a.json");
        EXPECT_TRUE(cache.isLoaded());
        EXPECT_TRUE(failure(cache, folder.path(), name).starts_with("Processing failed: Failed to load lexicon cache: "));
        EXPECT_FALSE(cache.isLoaded());
        EXPECT_TRUE(cache.lexicons().word.empty());
        EXPECT_TRUE(cache.lexicons().caseSensitive.empty());
    }
    // This file is written directly because json.dumps cannot produce cut-off JSON.
    testsupport::writeFile(folder / "broken.json", "{\"lower\": ");
    EXPECT_TRUE(failure(cache, folder.path(), "broken.json").starts_with("Processing failed: Failed to load lexicon cache: "));
}

}  // namespace
}  // namespace sonavel
