/*
 * Tests how the phoneme vocabulary and the voice packs are read, used and refused. Python writes
 * the JSON inputs that need many or odd values, numpy supplies an independent float32 copy to
 * compare with, and caseOf turns an expected exception into its case and sentence. Broken JSON
 * stands apart: it surfaces as platform::JsonError, while well-formed JSON of the wrong shape is a
 * KokoroAneError.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-vocab.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-voice-pack.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Runs a script that finds the arguments from sys.argv[1] on. ASSERT_EQ needs a void function and
// returns from the one it stands in, so a failing script ends this helper and not the calling
// test.
void python(const std::string& program, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {testsupport::systemPython(), "-c", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = testsupport::runCommand(argv);
    ASSERT_EQ(result.status, 0) << result.error;
}

// Runs the action and returns the case it threw. Other exception types are not caught here and
// reach GoogleTest, which fails the test. The description is written only when an error was
// caught.
KokoroAneError::Case caseOf(const std::function<void()>& action, std::string* description = nullptr) {
    try {
        action();
    } catch (const KokoroAneError& error) {
        if (description) *description = error.description();
        return error.errorCase();
    }
    ADD_FAILURE() << "no KokoroAneError";
    // Only there to return something: the failure is already recorded, and no test here expects
    // this case.
    return KokoroAneError::Case::modelNotLoaded;
}

TEST(KokoroAneVocab, LoadsOneCharacterKeysWithIntegerIds) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / "vocab.json";
    // Kept are keys of one visible character whose value is a whole number within 32 bits. 7.0
    // counts as 7 and -2**31 just fits, while 2**31, 3.5, '4' and the two-letter and empty keys
    // are left out. e with U+0301 is one character made of two scalars, so it stays as a key.
    python("import json, sys\n"
           "json.dump({'a': 43, 'ə': 83, 'ˈ': 156, ' ': 16, 'ab': 1, '': 2, 'x': 3.5, 'y': '4', 'z': None, 'w': [5],"
           " 'v': 7.0, 'é': 9, 'e\\u0301': 10, 'q': 2**31, 'r': -2**31}, open(sys.argv[1], 'w'), ensure_ascii=False)",
           {file.string()});
    const auto vocab = KokoroAneVocab::load(file);
    EXPECT_EQ(vocab.map(), (KokoroAneVocab::Map{{"a", 43}, {"ə", 83}, {"ˈ", 156}, {" ", 16}, {"v", 7}, {"é", 9},
                                                {"e\u0301", 10}, {"r", -2147483648}}));
    // Unknown scalars drop out; the decomposed é is two scalars and matches neither key.
    EXPECT_EQ(vocab.encode("ˈa 9əé"), (std::vector<std::int32_t>{0, 156, 43, 16, 83, 9, 0}));
    EXPECT_EQ(vocab.encode("e\u0301"), (std::vector<std::int32_t>{0, 0}));
    // The start and end ids are added even when there is nothing between them.
    EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
}

TEST(KokoroAneVocab, LimitsSequencesTo510Scalars) {
    const KokoroAneVocab vocab({{"a", 43}});
    std::string text;
    for (int i = 0; i < 510; ++i) text += "ə";  // none of them in the map
    // The limit counts the scalars of the text, not the tokens: 510 unknown ones pass and leave
    // just the two end ids, and one more is refused.
    EXPECT_EQ(vocab.encode(text).size(), 2u);
    EXPECT_EQ(KokoroAneVocab::phonemeLength(text), 510u);
    text += "a";
    std::string description;
    EXPECT_EQ(caseOf([&] { vocab.encode(text); }, &description), KokoroAneError::Case::phonemeSequenceTooLong);
    EXPECT_EQ(description, "KokoroAne phoneme sequence has 511 characters (max 510).");
}

TEST(KokoroAneVocab, RefusesMissingFilesAndTopLevelArrays) {
    testsupport::TemporaryFolder folder;
    EXPECT_EQ(caseOf([&] { KokoroAneVocab::load(folder / "vocab.json"); }), KokoroAneError::Case::vocabMissing);
    testsupport::writeFile(folder / "vocab.json", "[[\"a\", 1]]");
    std::string description;
    EXPECT_EQ(caseOf([&] { KokoroAneVocab::load(folder / "vocab.json"); }, &description), KokoroAneError::Case::vocabParseFailed);
    EXPECT_EQ(description, "KokoroAne vocab.json at " + (folder / "vocab.json").string() +
                               " is malformed: expected top-level JSON object");
    testsupport::writeFile(folder / "vocab.json", "{\"a\": ");
    EXPECT_THROW(KokoroAneVocab::load(folder / "vocab.json"), platform::JsonError);
}

// A voice of random rows as JSON (with extra keys "0" and "511") and numpy's float32 bytes of it.
const char* voiceMaker = R"(
import json, sys, numpy
rows = numpy.random.default_rng(5).standard_normal((510, 256))
voice = {str(k + 1): rows[k].tolist() for k in range(510)}
voice['0'] = [1.0]
voice['511'] = 'ignored'
json.dump(voice, open(sys.argv[1], 'w'))
rows.astype(numpy.float32).tofile(sys.argv[2])
)";

TEST(KokoroAneVoicePack, ConvertsJsonVoicesToFloat32Files) {
    testsupport::TemporaryFolder folder;
    python(voiceMaker, {(folder / "voice.json").string(), (folder / "numpy.bin").string()});
    // The extra keys "0" and "511" lie outside the rows that are read, so their wrong length and
    // type do not matter.
    const auto pack = KokoroAneVoicePack::loadFromJson(testsupport::readFile(folder / "voice.json"));
    const auto numpyBytes = testsupport::readFile(folder / "numpy.bin");
    ASSERT_EQ(numpyBytes.size(), 522240u);
    // Equal bytes mean the same row order and the same rounding from double to float as numpy's.
    EXPECT_TRUE(pack.binaryData() == numpyBytes);
    testsupport::writeFile(folder / "af_test.bin", pack.binaryData());
    const auto loaded = KokoroAneVoicePack::load(folder / "af_test.bin");
    EXPECT_EQ(std::memcmp(loaded.storage().data(), pack.storage().data(), 522240), 0);
}

TEST(KokoroAneVoicePack, SlicesTheRowOfAPhonemeCount) {
    std::vector<float> storage(KokoroAneVoicePack::elementCount);
    // Each element holds its own index, so a value divided by 256 gives its row. The largest,
    // 130559, is far below 2^24, up to which a float holds whole numbers exactly.
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
    const KokoroAneVoicePack pack(storage);
    const auto rowOf = [&](long count) { return static_cast<long>(pack.slice(count).styleTimbre.front()) / 256; };
    // The row is the count minus 1, held within 0 to 509: 5 gives 4, -3 gives 0 and 600 gives 509.
    const std::pair<long, long> cases[] = {{-3, 0}, {0, 0}, {1, 0}, {5, 4}, {510, 509}, {600, 509}};
    for (const auto& [count, row] : cases) EXPECT_EQ(rowOf(count), row) << count;
    const auto styles = pack.slice(510);
    ASSERT_EQ(styles.styleS.size(), 128u);
    ASSERT_EQ(styles.styleTimbre.size(), 128u);
    EXPECT_EQ(styles.styleS.front(), 509 * 256 + 128);  // prosody: the second half
    EXPECT_EQ(styles.styleS.back(), 509 * 256 + 255);
    EXPECT_EQ(styles.styleTimbre.front(), 509 * 256);  // timbre: the first half
    EXPECT_EQ(styles.styleTimbre.back(), 509 * 256 + 127);
}

TEST(KokoroAneVoicePack, RefusesFilesOfAnotherSize) {
    testsupport::TemporaryFolder folder;
    struct Case {
        std::size_t bytes;
        const char* detail;
    };
    // 510 * 256 makes 130560 floats. 522236 bytes are one float short, 522241 is no multiple of 4
    // and gets its own message, and 0 is a multiple of 4 but fails on the count.
    const Case cases[] = {
        {522236, "expected 130560 fp32 elements, got 130559"},
        {522241, "file size 522241 is not a multiple of sizeof(Float)=4"},
        {0, "expected 130560 fp32 elements, got 0"},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(folder / "voice.bin", std::string(c.bytes, '\0'));
        std::string description;
        EXPECT_EQ(caseOf([&] { KokoroAneVoicePack::load(folder / "voice.bin"); }, &description),
                  KokoroAneError::Case::invalidVoicePack);
        EXPECT_EQ(description, std::string("KokoroAne voice pack is invalid: ") + c.detail);
    }
    EXPECT_EQ(caseOf([&] { KokoroAneVoicePack::load(folder / "missing.bin"); }), KokoroAneError::Case::voicePackMissing);
    // The constructor checks the count as well, so a vector of the wrong length is refused without
    // a file being involved.
    EXPECT_EQ(caseOf([&] { KokoroAneVoicePack(std::vector<float>(7)); }), KokoroAneError::Case::invalidVoicePack);
}

TEST(KokoroAneVoicePack, NamesTheFirstBadJsonRow) {
    testsupport::TemporaryFolder folder;
    // Row 3 has 255 numbers, row 7 a string among its numbers.
    python("import json, sys\n"
           "voice = {str(k): [0.5] * 256 for k in range(1, 511)}\n"
           "voice['3'] = [0.5] * 255\n"
           "voice['7'][9] = 'x'\n"
           "json.dump(voice, open(sys.argv[1], 'w'))\n"
           "voice['3'] = [0.5] * 256\n"
           "json.dump(voice, open(sys.argv[2], 'w'))\n",
           {(folder / "row3.json").string(), (folder / "row7.json").string()});
    std::string description;
    // In this file rows 3 and 7 are both bad, and the lower one is named. The second file has row
    // 3 repaired, so that row 7 is reached. Only the sentence is compared, and the returned case
    // goes unused.
    caseOf([&] { KokoroAneVoicePack::loadFromJson(testsupport::readFile(folder / "row3.json")); }, &description);
    EXPECT_EQ(description, "KokoroAne voice pack is invalid: JSON voice pack row 3 missing or not 256 numbers");
    caseOf([&] { KokoroAneVoicePack::loadFromJson(testsupport::readFile(folder / "row7.json")); }, &description);
    EXPECT_EQ(description, "KokoroAne voice pack is invalid: JSON voice pack row 7 missing or not 256 numbers");
    caseOf([&] { KokoroAneVoicePack::loadFromJson("[1, 2]"); }, &description);
    EXPECT_EQ(description, "KokoroAne voice pack is invalid: JSON voice pack is not an object");
    EXPECT_THROW(KokoroAneVoicePack::loadFromJson("{"), platform::JsonError);
}

}  // namespace
}  // namespace sonavel
