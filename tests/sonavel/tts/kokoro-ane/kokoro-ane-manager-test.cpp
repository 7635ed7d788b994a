/*
 * Runs the manager from text to audio against models and files laid out by the fixture. Text is
 * normalised, turned to phonemes, cut into chunks and synthesised, and the tests look at the
 * result of each stage as well as the final WAV bytes. Replaceable effects stand in for the
 * normaliser, the grammar and the system version. A test puts the needed assets in place before
 * the first call that loads them.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-manager.hpp"

#include <gtest/gtest.h>

#include "kokoro-engine-fixture.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_kokoro::KokoroEngineFixture;

// The effects capture this fixture, so a manager must not outlive it; the tests keep theirs as
// locals.
class KokoroAneManagerTest : public KokoroEngineFixture {
protected:
    KokoroAneManager::Effects effects() {
        KokoroAneManager::Effects effects;
        // The normaliser records what it saw and spells out a 2, so that the routing shows which text it was given.
        effects.normalize = [this](std::string_view text, SynthesisTextNormalizer::Language) {
            // The text is recorded before it is changed. Only the first 2 is replaced, so inputs
            // here hold at most one that matters.
            normalized.emplace_back(text);
            std::string out(text);
            if (const auto at = out.find('2'); at != std::string::npos) out.replace(at, 1, "two");
            return out;
        };
        // Without a grammar the pattern rules work alone; the last test puts the live one in to
        // show the difference.
        effects.englishGrammar = [](std::string_view) { return std::nullopt; };
        // Read when called, not copied, so a test can change the version after the manager has
        // been built.
        effects.systemVersion = [this] { return systemVersion; };
        effects.g2p.environment = [](const std::string&) { return std::nullopt; };  // "CI" cleared
        return effects;
    }
    std::unique_ptr<KokoroAneManager> manager(KokoroAneVariant variant, std::optional<std::string> voice = std::nullopt) {
        return std::make_unique<KokoroAneManager>(variant, std::move(voice), models, KokoroAneComputeUnits::aneTailGpu(), nullptr,
                                                  KokoroAneVersion::legacy, effects());
    }
    // Turns each outcome into one comparable string. The manager's own error is caught first so
    // that its text comes back bare, while the "other: " prefix marks an exception of a different
    // type and "(done)" a call that did not throw.
    static std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const KokoroAneError& error) {
            return error.description();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return "(done)";
    }

    // Gathers the texts from every manager of a test. An empty list proves that normalisation was
    // skipped.
    std::vector<std::string> normalized;
    std::optional<double> systemVersion;
};

// Python's wave module reads the file back: rate, channels, width, frames, and every sample
// against the truncated 32767-scaled clamp of the float samples.
std::string checkWav(const fs::path& folder, const std::string& wav, const std::vector<float>& samples) {
    testsupport::writeFile(folder / "speech.wav", wav);
    // The floats are dumped as raw bytes in the machine's order, which is also how Python's array
    // type reads them.
    testsupport::writeFile(folder / "samples.f32", std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
    // Prints five fields, the last being the number of samples that differ. zip stops at the
    // shorter list, so the frame count has to be compared as well. The scaling truncates: 0.5
    // gives 16383, and 1.5 is first clamped to 1 and gives 32767.
    const char* script = R"(
import array, sys, wave
w = wave.open(sys.argv[1])
got = array.array('h', w.readframes(w.getnframes()))
want = array.array('f')
want.frombytes(open(sys.argv[2], 'rb').read())
expected = [int(max(-1.0, min(1.0, x)) * 32767) for x in want]
print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes(), sum(a != b for a, b in zip(got, expected)))
)";
    // The error output is appended so that a failing script shows its message in the comparison.
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, (folder / "speech.wav").string(), (folder / "samples.f32").string()});
    return result.output + result.error;
}

TEST_F(KokoroAneManagerTest, SpeaksEnglishTextAsWavBytes) {
    // "zork" is in neither map, so it must reach the neural G2P, and "water" holds the flap that
    // has to be rewritten.
    fillLegacy(KokoroAneVariant::english, "manager-english-");
    fillEnglishFrontEnd(R"({"lower": {"hello": ["h", "ə", "l", "O"], "water": ["w", "a", "ɾ", "ə"]}, "caseSensitive": {"Hello": ["h", "ə", "l", "O"]}})",
                        "manager-english-");
    const auto english = manager(KokoroAneVariant::english);
    const auto result = english->synthesizeDetailed("Hello water zork.", std::nullopt, 1.0f);
    // The lexicon's words, the flap as "T", and the unknown word from the neural G2P.
    EXPECT_NE(result.phonemes.find("həlO"), std::string::npos) << result.phonemes;
    EXPECT_NE(result.phonemes.find("waTə"), std::string::npos) << result.phonemes;
    EXPECT_NE(result.phonemes.find("zork"), std::string::npos) << result.phonemes;
    EXPECT_EQ(result.phonemes.find("ɾ"), std::string::npos);
    EXPECT_GT(g2pRuns().load(), 0);
    EXPECT_EQ(result.normalizedText, "Hello water zork.");
    // One id per phoneme scalar, plus the framing 0 at each end.
    EXPECT_EQ(result.inputIds.size(), platform::toScalars(result.phonemes).size() + 2);
    // Each id lasts two frames here and a frame is 600 samples. Ten ids would give 20 frames and
    // 12,000 samples, half a second at 24,000 Hz.
    EXPECT_EQ(result.acousticFrames, 2 * static_cast<int>(result.inputIds.size()));
    EXPECT_EQ(result.samples.size(), 600u * static_cast<std::size_t>(result.acousticFrames));

    // A second run of the same text is compared with the first run's samples, so synthesis has to
    // be repeatable.
    const auto wav = english->synthesize("Hello water zork.", std::nullopt, 1.0f);
    EXPECT_EQ(checkWav(folder.path(), wav, result.samples), "24000 1 2 " + std::to_string(result.samples.size()) + " 0\n");

    // A custom word wins over the lexicon, from the next call on.
    english->setEnglishCustomLexicon({{"hello", "hɛlO"}});
    EXPECT_NE(english->englishPhonemes("hello").find("hɛlO"), std::string::npos);
}

TEST_F(KokoroAneManagerTest, SpeaksEnglishThroughVersion3) {
    testing_kokoro::V3AssetSet set("manager-v3-", script, folder / "scratch");
    fillEnglishFrontEnd(R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"Hello": ["h", "ə", "l", "O"]}})", "manager-v3-");
    set.publish(repository(Repo::kokoroAne));  // served by the loopback hub to the live client
    // The store's folder, units and version all differ from those given to the manager below. The
    // ANE-v3 folder found under models at the end shows that the store's were used.
    const auto store = std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::aneTailCpu(), KokoroAneVariant::english,
                                                             KokoroAneVersion::v3);
    // The store's own settings hold over the facade's.
    KokoroAneManager english(KokoroAneVariant::english, std::nullopt, folder / "unused", KokoroAneComputeUnits::allAne(), store,
                             KokoroAneVersion::legacy, effects());
    const auto result = english.synthesizeDetailed("Hello zork!", std::nullopt, 1.0f);
    EXPECT_NE(result.phonemes.find("həlO"), std::string::npos) << result.phonemes;
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.inputIds.size(), platform::toScalars(result.phonemes).size() + 2);
    ASSERT_EQ(result.samples.size(), 600u * static_cast<std::size_t>(result.acousticFrames));
    EXPECT_GT(result.timings.albert, 0.0);
    const auto wav = english.synthesize("Hello zork!", std::nullopt, 1.0f);
    EXPECT_EQ(checkWav(folder.path(), wav, result.samples), "24000 1 2 " + std::to_string(result.samples.size()) + " 0\n");
    EXPECT_TRUE(fs::exists(models / "kokoro-82m-coreml" / "ANE-v3"));
    // The hub was asked for files, so the models were fetched and did not merely lie there
    // already.
    EXPECT_FALSE(fileRequests().empty());
}

TEST_F(KokoroAneManagerTest, LongInputRunsInChunksEqualToTheChunksOnTheirOwn) {
    // Latin input of the Japanese pack is its own phoneme string: 1,000 scalars.
    fillLegacy(KokoroAneVariant::japanese, "manager-chunks-");
    const auto japanese = manager(KokoroAneVariant::japanese);
    std::string text;
    // Eight times "ab " and then ". " makes a period every 26 characters, which gives the chunker
    // places to cut. These characters count as phonemes, and being ASCII they make bytes and
    // scalars the same number.
    for (int k = 0; text.size() < 1000; ++k) text += (k % 9 == 8) ? ". " : "ab ";
    text.resize(1000);
    const auto whole = japanese->synthesizeDetailed(text, std::nullopt, 1.0f);
    EXPECT_EQ(whole.phonemes, text);
    EXPECT_EQ(whole.normalizedText, std::nullopt);
    EXPECT_TRUE(normalized.empty());  // no normalisation for input that is already phonemes

    std::vector<float> samples;
    std::vector<std::int32_t> ids;
    // Cuts the text as the manager does, then speaks each piece in a call of its own.
    const auto chunks = KokoroAneFrontendText::chunks(text, std::nullopt);
    ASSERT_GE(chunks.size(), 2u);
    for (const auto& chunk : chunks) {
        const auto alone = japanese->synthesizeFromPhonemesDetailed(chunk.phonemes, std::nullopt, 1.0f);
        samples.insert(samples.end(), alone.samples.begin(), alone.samples.end());
        EXPECT_EQ(alone.inputIds.front(), 0);
        EXPECT_EQ(alone.inputIds.back(), 0);
        ids.insert(ids.end(), alone.inputIds.begin(), alone.inputIds.end());
    }
    // Equality means that the pieces are joined end to end, with no silence or blending between
    // them, and that each keeps its own framing zeros.
    EXPECT_EQ(whole.samples, samples);
    EXPECT_EQ(whole.inputIds, ids);

    // Phonemes given directly are not cut by length: 510 is the limit and one more is an error.
    EXPECT_EQ(failure([&] { japanese->synthesizeFromPhonemes(std::string(511, 'a'), std::nullopt, 1.0f); }),
              "KokoroAne phoneme sequence has 511 characters (max 510).");
}

TEST_F(KokoroAneManagerTest, SplitsARunOverTheFrameCapAtThePauseNearestItsMiddle) {
    fillLegacy(KokoroAneVariant::japanese, "manager-cap-");
    script.uniformDuration = 25.0f;  // 102 ids of 25 frames: 2,550 frames, over the cap of 2,000
    const auto japanese = manager(KokoroAneVariant::japanese);
    // The period stands at 30 and the comma at 70, each 20 from the middle. A cut after either one
    // leaves at most 72 phonemes, which is 74 ids or 1,850 frames, under the cap.
    const std::string phonemes = std::string(30, 'a') + ". " + std::string(38, 'b') + ", " + std::string(28, 'c');
    ASSERT_EQ(phonemes.size(), 100u);
    // Without pauses there is no place to cut.
    EXPECT_EQ(failure([&] { japanese->synthesizeFromPhonemesDetailed(phonemes, std::nullopt, 1.0f); }),
              "KokoroAne PostAlbert produced T_a=2550 frames > MAX_FRAMES=2000. Chunk the input.");
    // Setting pauses is what allows the cut: the same phonemes failed just above without them.
    japanese->setPunctuationPauses({{".", 100ms}, {",", 100ms}});
    const auto result = japanese->synthesizeFromPhonemesDetailed(phonemes, std::nullopt, 1.0f);
    EXPECT_EQ(result.phonemes, phonemes);
    EXPECT_EQ(std::count(result.inputIds.begin(), result.inputIds.end(), 0), 4);  // two runs, each framed by 0
    // The ratio must also hold for the two runs joined, with what the pauses add.
    EXPECT_EQ(result.samples.size(), 600u * static_cast<std::size_t>(result.acousticFrames));
}

TEST_F(KokoroAneManagerTest, RoutesEachLanguagesText) {
    // Mandarin without Hanzi: the normalised text is the phoneme string.
    fillLegacy(KokoroAneVariant::mandarin, "manager-routes-zh-");
    const auto mandarin = manager(KokoroAneVariant::mandarin);
    // The "two" in the answer shows that the phonemes are the normaliser's output, although
    // normalizedText is left unset on this path.
    const auto pinyin = mandarin->resolveFrontend("ni3 hao 2");
    EXPECT_EQ(pinyin.normalizedText, std::nullopt);
    EXPECT_EQ(pinyin.phonemes, "ni3 hao two");
    EXPECT_EQ(pinyin.punctuationSources, std::nullopt);

    // Japanese Latin or IPA input skips the G2P; a digit sends it through.
    fillLegacy(KokoroAneVariant::japanese, "manager-routes-ja-");
    const auto japanese = manager(KokoroAneVariant::japanese);
    for (const char* input : {"konnichiwa sekai", "ɐɑɒ ˈʃ ɯ"}) {
        SCOPED_TRACE(input);
        const auto answer = japanese->resolveFrontend(input);
        EXPECT_EQ(answer.phonemes, input);
        EXPECT_EQ(answer.normalizedText, std::nullopt);
    }
    // Clearing the log first makes the requests counted below belong to this call alone.
    hub->clearLog();
    // The digit means the input is no longer taken as phonemes, so it is normalised and goes to
    // the G2P, which needs its dictionaries. The hub does not provide them here, and that failure
    // is not one of the manager's own errors.
    EXPECT_TRUE(failure([&] { japanese->resolveFrontend("konnichiwa 2"); }).starts_with("other: "));
    EXPECT_EQ(normalized.back(), "konnichiwa 2");
    EXPECT_FALSE(fileRequests().empty());  // the dictionaries were asked for

    // Spanish and French output without a letter fails, repeating the input.
    const auto spanish = manager(KokoroAneVariant::spanish);
    EXPECT_EQ(failure([&] { spanish->resolveFrontend("..."); }), "KokoroAne input processing failed: G2P produced no phonemes for '...'.");
    // French loads its lexicon before it can judge the input, so the smallest file that loads is
    // served first.
    serve(Repo::kokoro, "fr_lexicon_cache.json", R"({"lower": {}})");
    const auto french = manager(KokoroAneVariant::french);
    EXPECT_EQ(failure([&] { french->resolveFrontend("!!"); }), "KokoroAne input processing failed: G2P produced no phonemes for '!!'.");
}

TEST_F(KokoroAneManagerTest, UsesTheLanguagesDefaultVoiceOrTheOneGivenUnchecked) {
    fillLegacy(KokoroAneVariant::mandarin, "manager-voice-");
    const auto mandarin = manager(KokoroAneVariant::mandarin);
    // No voice is named, so the default one is used; the log line below tells which pack that was.
    EXPECT_EQ(mandarin->synthesizeFromPhonemesDetailed("ni hao", std::nullopt, 1.0f).samples.size() > 0, true);
    EXPECT_TRUE(wasLogged("Loaded voice pack 'zf_001'"));
    mandarin->setDefaultVoice("af_heart");  // not a Mandarin voice: fails only when its pack is fetched
    EXPECT_TRUE(failure([&] { mandarin->synthesizeFromPhonemesDetailed("ni hao", std::nullopt, 1.0f); })
                    .starts_with("KokoroAne voice 'af_heart' is not available for the mandarin variant."));
}

TEST(KokoroAneManager, RoundsPausesToFramesAndKnowsTheCrashingSystems) {
    struct Case {
        std::chrono::nanoseconds duration;
        std::int32_t frames;
    };
    // A frame is 25 ms, and halves round up: 37.5 ms is 1.5 frames and gives 2, 62.5 ms is 2.5 and
    // gives 3. The result stays within 1 and 2,000, so zero and negative pauses still take one
    // frame, and 100 s, which would be 4,000, is cut to 2,000.
    const Case cases[] = {{0ns, 1}, {-5s, 1}, {37500us, 2}, {62500us, 3}, {50ms, 2}, {26ms, 1}, {100s, 2000}, {50001ms, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration.count());
        EXPECT_EQ(KokoroAneManager::pauseFrames(c.duration), c.frames);
    }
    // The affected versions run from 26.4 to below 26.6. The major number counts too, so 27.5 is
    // fine, and an unknown version is treated as unaffected.
    for (const double crashing : {26.4, 26.5, 26.51}) EXPECT_TRUE(KokoroAneManager::hasKnownBnnsCrash(crashing)) << crashing;
    for (const auto fine : {std::optional<double>(26.6), std::optional<double>(26.3), std::optional<double>(27.5), std::optional<double>()}) {
        EXPECT_FALSE(KokoroAneManager::hasKnownBnnsCrash(fine));
    }
}

TEST_F(KokoroAneManagerTest, WarnsOnTheCrashingSystemsWhenInitialised) {
    fillLegacy(KokoroAneVariant::mandarin, "manager-warning-");
    const auto mandarin = manager(KokoroAneVariant::mandarin);
    // The unaffected version has to come first: warned searches the whole log, so once the warning
    // is there it would stay true.
    systemVersion = 26.6;
    mandarin->initialize();
    const std::string warning = "This OS build has a known Apple BNNS bug";
    const auto warned = [&] {
        for (const auto& message : logged()) {
            if (message.starts_with(warning)) return true;
        }
        return false;
    };
    EXPECT_FALSE(warned());
    EXPECT_TRUE(mandarin->isAvailable());
    systemVersion = 26.5;
    // The same manager is initialised again, this time with a voice list, and has to check the
    // version anew.
    mandarin->initialize({"zf_001"});
    EXPECT_TRUE(warned());
}

// The live effects bring the normalisation library's English grammar, installed by
// themselves: "$5" reaches the phonemizer as "five dollars", which the pattern rules alone
// never make of it.
TEST_F(KokoroAneManagerTest, TheLiveGrammarSpeaksAmountsAsWords) {
    fillLegacy(KokoroAneVariant::english, "manager-grammar-");
    fillEnglishFrontEnd(R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {}})", "manager-grammar-");
    auto live = effects();
    // Only the grammar is live. Neither sentence contains a 2, so the recording normaliser returns
    // them as they are and a difference can come only from the grammar.
    live.englishGrammar = KokoroAneManager::Effects::live().englishGrammar;
    KokoroAneManager spoken(KokoroAneVariant::english, std::nullopt, models, KokoroAneComputeUnits::aneTailGpu(), nullptr,
                            KokoroAneVersion::legacy, live);
    // The written-out sentence is the reference, which avoids fixing a phoneme string that depends
    // on the model.
    const std::string words = spoken.phonemes("It costs five dollars.");
    EXPECT_EQ(spoken.phonemes("It costs $5."), words);
    // The same amount without the grammar must read differently, otherwise the equality above
    // would prove nothing.
    EXPECT_NE(manager(KokoroAneVariant::english)->phonemes("It costs $5."), words);
}

}  // namespace
}  // namespace sonavel
