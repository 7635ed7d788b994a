/*
 * Checks the parts of the LFM3-Audio recogniser that run without a model: prompts, backend names,
 * the splitting of long audio, error sentences and the free disk reading. Splitting is held
 * against bruteForceCut, a slow search over every window, so its expected cuts follow from the
 * rule and not from stored numbers. The tests share no state and can run in any order.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-config.hpp"

#include <random>

#include <gtest/gtest.h>

#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {
namespace {

using LFM3AudioConfig::splitLongAudio;

TEST(LFM3AudioConfigTest, PromptsNameTheLanguageWhenOneIsGiven) {
    const auto plain = LFM3AudioConfig::asrPrompt(std::nullopt);
    EXPECT_EQ(plain.prefix, "<|startoftext|><|im_start|>system\nPerform ASR.<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(plain.suffix, "<|im_end|>\n<|im_start|>assistant\n");
    // An empty string still counts as a language given, so the sentence keeps its "in" with
    // nothing after it.
    const auto empty = LFM3AudioConfig::asrPrompt(std::string());
    EXPECT_EQ(empty.prefix, "<|startoftext|><|im_start|>system\nPerform ASR in .<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(LFM3AudioConfig::asrPrompt("German").suffix, plain.suffix);
    EXPECT_EQ(LFM3AudioConfig::ttsPrompt("Hi.", "English", "female"),
              "<|startoftext|><|im_start|>system\nPerform TTS in English using a female voice.<|im_end|>\n"
              "<|im_start|>user\nHi.<|im_end|>\n<|im_start|>assistant\n<|audio_start|>");
}

TEST(LFM3AudioConfigTest, BackendsReadOnlyTheirExactRawValues) {
    EXPECT_EQ(lfm3AudioBackendFromRawValue("coreml"), LFM3AudioBackend::coreML);
    EXPECT_EQ(lfm3AudioBackendFromRawValue("coreai"), LFM3AudioBackend::coreAI);
    // Matching is case-sensitive, and an unknown name gives an empty optional instead of a default
    // backend.
    EXPECT_EQ(lfm3AudioBackendFromRawValue("CoreML"), std::nullopt);
    EXPECT_EQ(rawValue(LFM3AudioBackend::coreAI), "coreai");
}

// The cut a direct search makes: the middle of the first quietest 320-sample window
// ending at or before start + 480000, among those starting in its last 80000 samples.
std::size_t bruteForceCut(const std::vector<float>& samples, std::size_t start) {
    // At least 480000 samples must follow start, since nothing here checks the end of the vector.
    const std::size_t latest = start + 480000;
    double lowest = INFINITY;
    std::size_t best = 0;
    for (std::size_t s = latest - 80000; s + 320 <= latest; ++s) {
        double energy = 0;
        for (std::size_t i = s; i < s + 320; ++i) energy += double(samples[i] * samples[i]);
        if (energy < lowest) {
            lowest = energy;
            best = s;
        }
    }
    return best + 160;
}

TEST(LFM3AudioConfigTest, LongAudioIsCutInTheQuietestWindowBeforeEachLimit) {
    std::vector<float> samples(640000, 0.5f);
    // 640000 samples are exactly 40 s at 16000 Hz and are still kept whole; the one sample pushed
    // next makes the audio long enough to split.
    EXPECT_EQ(splitLongAudio(samples, 30, 40, 5, 16000).size(), 1u);

    // Silence throughout the search region: the earliest window wins.
    samples.push_back(0.5f);
    std::fill(samples.begin() + 400000, samples.begin() + 480000, 0.0f);
    auto slices = splitLongAudio(samples, 30, 40, 5, 16000);
    ASSERT_EQ(slices.size(), 2u);
    // The search region begins at 480000 - 80000 = 400000, and the cut lies 160 samples into the
    // first window there.
    EXPECT_EQ(slices[0].size(), 400160u);
    EXPECT_EQ(slices[0].size() + slices[1].size(), samples.size());

    // Noise with one quiet stretch per segment, against a direct search.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<float> noise(1500000);
    for (auto& sample : noise) sample = level(random);
    for (std::size_t quiet : {450000u, 905000u}) {
        for (std::size_t i = quiet; i < quiet + 300; ++i) noise[i] *= 0.01f;
    }
    slices = splitLongAudio(noise, 30, 40, 5, 16000);
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < slices.size(); ++i) {
        SCOPED_TRACE(i);
        // Slices are views into the caller's samples, not copies, so the samples must outlive
        // them.
        EXPECT_EQ(slices[i].data(), noise.data() + start);
        const std::size_t cut = bruteForceCut(noise, start);
        EXPECT_EQ(slices[i].size(), cut - start);
        start = cut;
    }
    // The cuts near 450150 and 905150 leave about 594850 samples. That is under the 40 s that
    // spare a whole recording but over the 30 s limit, so the rest is cut once more, which makes
    // four slices.
    EXPECT_EQ(slices.size(), 4u);
    EXPECT_EQ(slices.back().data() + slices.back().size(), noise.data() + noise.size());
    EXPECT_LE(slices.back().size(), 480000u);
}

TEST(LFM3AudioConfigTest, ErrorsSayTheirSentenceAndOnlyLowDiskSpaceKeepsTheCache) {
    struct Case {
        LFM3AudioError error;
        std::string description;
    };
    const Case cases[] = {
        {LFM3AudioError::unsupportedPlatform(LFM3AudioError::coreAIUnsupportedText()),
         "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML"},
        {LFM3AudioError::modelNotFound("config.json"), "LFM3-Audio model not found: config.json"},
        {LFM3AudioError::invalidModel("embedding shape"), "Invalid LFM3-Audio model: embedding shape"},
        {LFM3AudioError::contextFull(4161, 4160), "LFM3-Audio context full: 4161 positions needed, 4160 available"},
        {LFM3AudioError::processingFailed("empty feed"), "LFM3-Audio processing failed: empty feed"},
        {LFM3AudioError::speechNotLoaded(), "LFM3-Audio speech models are not loaded (load with includeSpeech: true)"},
        {LFM3AudioError::liveSessionActive(), "A LFM3-Audio live transcription session is active; finish it first"},
        {LFM3AudioError::noLiveSession(),
         "No LFM3-Audio live transcription session; call startLiveTranscription() first"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_FALSE(c.error.preservesModelCache()) << c.description;
    }
    // Whole gigabytes are shown and the remainder is dropped: 12999999999 bytes read as 12 GB, not
    // 13.
    const auto low = LFM3AudioError::lowDiskSpace(12999999999, "boom");
    EXPECT_EQ(low.description(),
              "LFM3-Audio failed to load with 12 GB free disk; the system likely purged Core ML's compile cache "
              "mid-load. Free at least 30 GB and retry: boom");
    EXPECT_TRUE(low.preservesModelCache());
    // Asked through the base class too, since code that knows just ModelCachePreservingError must
    // get the same answer.
    const ModelCachePreservingError& asProtocol = low;
    EXPECT_TRUE(asProtocol.preservesModelCache());
}

TEST(LFM3AudioConfigTest, FreeDiskBytesReadsTheCachesVolume) {
    // The amount depends on the machine, so the test asks just for a reading that is present and
    // not negative.
    const auto free = LFM3AudioConfig::freeDiskBytes();
    ASSERT_TRUE(free.has_value());
    EXPECT_GE(*free, 0);
}

}  // namespace
}  // namespace sonavel
