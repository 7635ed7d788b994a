/*
 * Drives StyleTTS2Manager from text, IPA or token ids to samples, over stage models written to a
 * temporary folder that also record what they are given. Text passes through the lexicon or the
 * spelling G2P, is cut into chunks that fit the largest bucket, and is spoken chunk by chunk; IPA
 * and token ids enter further down the same path. The tests compare these entry points with one
 * another instead of with stored audio. A manager must be initialized before it is used, and again
 * after cleanup.
 */
#include "../shared/synthesis-test-support.hpp"
#include "sonavel/tts/styletts2/styletts2-manager.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "../shared/spelling-g2p.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/shared/phoneme-chunker.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "sonavel/tts/styletts2/styletts2-text-cleaner.hpp"
#include "styletts2-stage-models.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

const auto managerFailure = testing::failureText;

// Writes a complete set of assets before each test, so a manager can start without fetching
// anything. Tests that need a damaged or missing asset change it before they initialize their
// manager.
class StyleTTS2ManagerTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        stages.writeDefaults(models / "styletts2");
        for (const int t : {64, 128, 256}) stages.writeBucket(models / "styletts2", t);
        testing::writeSpellingG2P(models / "kokoro", "styletts2-manager-");
        // One entry of each kind, which the lexicon's log line in LifeCycle counts. The symbols
        // for "hello" come out as həloʊ, with O spoken as oʊ.
        testsupport::writeFile(models / "kokoro" / "us_lexicon_cache.json",
                               R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"A": ["A"]}})");
        // 2400 samples are 0.1 seconds at 24 kHz.
        std::vector<float> tone(2400);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 24000.0));
        testsupport::writeFile(reference, AudioWAV::data(tone, 24000, false));
    }

    // Without a grammar an amount such as "$5" is not put into words, which the last test uses as
    // its contrast.
    StyleTTS2Manager::Effects effects() const {
        StyleTTS2Manager::Effects chosen = StyleTTS2Manager::Effects::live();
        chosen.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };  // not in CI
        chosen.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
        return chosen;
    }
    std::unique_ptr<StyleTTS2Manager> ready() const {
        return StyleTTS2Manager::downloadAndCreate(models, platform::ComputeUnits::cpuOnly, effects());
    }

    styletts2_testing::StageModels stages{"styletts2-manager-"};
    // Built from folder, which belongs to the base class and so exists before this member is
    // initialized.
    const fs::path reference = folder / "speaker.wav";
};

TEST_F(StyleTTS2ManagerTest, ALongTextIsSpokenChunkByChunkWithOneSeedAndReference) {
    const auto manager = ready();
    ASSERT_TRUE(manager->isAvailable());
    std::string text, phonemes;
    // Each word has 5 phoneme symbols, so 60 words with 59 spaces make 359: too many for one chunk
    // of 255, few enough for two.
    for (int i = 0; i < 60; ++i) {
        text += "hello ";
        phonemes += std::string(i ? " " : "") + "h\u0259lo\u028A";
    }
    const auto samples = manager->synthesizeText(text, reference, 0.3f, 0.7f, 42);

    const auto mel = manager->referenceMel(reference);
    // One frame for each 300 samples and one more: 9 here.
    EXPECT_EQ(mel.frames, 2400u / 300 + 1);
    // The limit is 255 and not 256 because encode adds the pad token to each chunk.
    const auto chunks = PhonemeChunker::chunk(phonemes, 255, PhonemeChunker::defaultBoundaryPunctuation(), false);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<float> joined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(StyleTTS2TextCleaner::encode(chunk, true).size(), 256u);
        // Every chunk starts again from seed 42, and the pieces are joined with neither a gap nor
        // a fade between them. If the manager carried the noise on from chunk to chunk, the second
        // piece would differ.
        const auto audio = manager->synthesizeTokens(StyleTTS2TextCleaner::encode(chunk, true), mel.mel, mel.frames, 0.3f, 0.7f, 42);
        joined.insert(joined.end(), audio.begin(), audio.end());
    }
    EXPECT_EQ(samples, joined);
    // Another seed must change the samples, or the equality above would say nothing about the
    // seed.
    EXPECT_NE(samples, manager->synthesizeText(text, reference, 0.3f, 0.7f, 43));

    // What a caller writes out is a 24 kHz file any reader takes.
    const fs::path out = folder / "spoken.wav";
    testsupport::writeFile(out, AudioWAV::data(samples, 24000, true));
    // Python's wave module serves as an independent reader. The file is mono, so its frame count
    // equals the number of samples.
    const auto read = testsupport::runCommand(
        {testsupport::systemPython(), "-c", "import sys, wave; w = wave.open(sys.argv[1]); print(w.getframerate(), w.getnchannels(), w.getnframes())",
         out.string()});
    EXPECT_EQ(read.output, fmt::format("24000 1 {}\n", samples.size()));
}

TEST_F(StyleTTS2ManagerTest, ShortPhonemesAreOneChunkAndTheIPAFormIsNeverCut) {
    const auto manager = ready();
    // Blank text has no phonemes: the pad alone is spoken (one frame).
    EXPECT_EQ(manager->synthesizeText("   ", reference, 0.3f, 0.7f, 1).size(), 300u);
    EXPECT_EQ(stages.record->input("text_encoder", "tokens").values, std::vector<float>{0});

    const auto spoken = manager->synthesizeIPA("h\u0259lo\u028A", reference, 0.3f, 0.7f, 5);
    EXPECT_EQ(spoken, manager->synthesizeText("hello", reference, 0.3f, 0.7f, 5));
    // Five symbols and the pad.
    EXPECT_EQ(stages.record->input("text_encoder", "tokens").shape, (std::vector<std::size_t>{1, 6}));

    // 256 symbols and the pad are 257 tokens. Text of this length would be split, but the IPA form
    // goes in whole and is refused.
    EXPECT_EQ(managerFailure([&] { manager->synthesizeIPA(std::string(256, 'a'), reference, 0.3f, 0.7f, 1); }),
              "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
}

TEST_F(StyleTTS2ManagerTest, ReferencesThatCannotBeReadAreRefusedOnEveryRoad) {
    const auto manager = ready();
    const fs::path junk = folder / "junk.wav";
    // The name ends in .wav, so the refusal has to come from the contents.
    testsupport::writeFile(junk, "not audio at all");
    const std::string prefix = "StyleTTS2 reference audio could not be loaded: ";
    const std::vector<std::int32_t> ids = {0, 43};
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { manager->synthesizeText("hello", junk, 0.3f, 0.7f, 1); }, [&] { manager->synthesizeIPA("ab", junk, 0.3f, 0.7f, 1); },
             [&] { manager->synthesizeTokens(ids, junk, 0.3f, 0.7f, 1); }, [&] { manager->referenceMel(junk); }}) {
        // Only the beginning is compared, as the rest carries the reader's own reason.
        EXPECT_EQ(managerFailure(call).rfind(prefix, 0), 0u);
    }
}

TEST_F(StyleTTS2ManagerTest, LifeCycle) {
    StyleTTS2Manager manager(models, platform::ComputeUnits::cpuOnly, effects());
    EXPECT_FALSE(manager.isAvailable());
    const std::string notInitialized = "StyleTTS2 manager has not been initialized. Call initialize() first.";
    EXPECT_EQ(managerFailure([&] { manager.synthesizeText("hello", reference, 0.3f, 0.7f, 1); }), notInitialized);
    // Even computing the mel, which speaks nothing, needs an initialized manager.
    EXPECT_EQ(managerFailure([&] { manager.referenceMel(reference); }), notInitialized);

    manager.initialize();
    EXPECT_TRUE(wasLogged("Loaded Misaki lexicon cache: 1 lower entries, 1 case-sensitive entries"));
    EXPECT_TRUE(wasLogged("StyleTTS2 ready (compute units: cpuOnly)"));
    // Initializing a ready manager again does nothing, seen here from the log not growing.
    const auto lines = logged().size();
    manager.initialize();
    EXPECT_EQ(logged().size(), lines);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    const std::vector<std::int32_t> ids = {0, 43};
    // The mel has a valid size, 80 bands by 1 frame, so the missing initialization is the only
    // reason to fail.
    EXPECT_EQ(managerFailure([&] { manager.synthesizeTokens(ids, std::vector<float>(80, 0.0f), 1, 0.3f, 0.7f, 1); }), notInitialized);
    manager.initialize();
    EXPECT_FALSE(manager.synthesizeText("hello", reference, 0.3f, 0.7f, 1).empty());
    // Neither initialization asked for a file, since the assets were already on disk.
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(StyleTTS2ManagerTest, AnUnusableLexiconLeavesTheG2PAlone) {
    testsupport::writeFile(models / "kokoro" / "us_lexicon_cache.json", "{ not json");
    const auto manager = ready();
    bool warned = false;
    // The parser's message in the brackets is left open; only the text around it is fixed.
    for (const auto& line : logged()) warned = warned || (line.starts_with("Lexicon cache load failed (") && line.ends_with("); falling back to G2P-only path"));
    EXPECT_TRUE(warned);
    // "hello" now comes from the spelling G2P.
    EXPECT_EQ(manager->synthesizeText("hello", reference, 0.3f, 0.7f, 1), manager->synthesizeIPA("hello", reference, 0.3f, 0.7f, 1));
}

TEST_F(StyleTTS2ManagerTest, FailedDownloadsLeaveTheManagerNotReady) {
    // With one G2P model gone, initialize tries to fetch it and fails, and the message names the
    // group of assets concerned.
    fs::remove_all(models / "kokoro" / "G2PDecoder.mlmodelc");
    StyleTTS2Manager manager(models, platform::ComputeUnits::cpuOnly, effects());
    EXPECT_EQ(managerFailure([&] { manager.initialize(); }).rfind("StyleTTS2 download failed: kokoro G2P assets: ", 0), 0u);
    EXPECT_FALSE(manager.isAvailable());
}

// The live effects bring the normalisation library's English grammar, installed by
// themselves: "$5" is spoken as "five dollars" is.
TEST_F(StyleTTS2ManagerTest, TheLiveGrammarSpeaksAmountsAsWords) {
    const auto withoutGrammar = ready();
    auto live = effects();
    // Only the grammar is taken from the live effects; the environment lookup stays silenced.
    live.englishGrammar = StyleTTS2Manager::Effects::live().englishGrammar;
    const auto spoken = StyleTTS2Manager::downloadAndCreate(models, platform::ComputeUnits::cpuOnly, live);
    const auto words = spoken->synthesizeText("five dollars", reference, 0.3f, 0.7f, 5);
    EXPECT_EQ(spoken->synthesizeText("$5", reference, 0.3f, 0.7f, 5), words);
    // Without the grammar "$5" sounds different, so the match above is the grammar's doing.
    EXPECT_NE(withoutGrammar->synthesizeText("$5", reference, 0.3f, 0.7f, 5), words);
}

}  // namespace
}  // namespace sonavel
