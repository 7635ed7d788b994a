/*
 * Runs ChatterboxManager over scripted test models written into a temporary folder, then judges it
 * by its audio, its log lines and the calls the models recorded. The fixture puts a memory sink in
 * place of the system log and restores the old one at the end. The manager is given the parent
 * folder and finds the chatterbox-multilingual folder below it, so a test writes the repository
 * before the synthesis that is meant to succeed. The timing test needs no models and formats a
 * result filled in by hand.
 */
#include "sonavel/tts/chatterbox/chatterbox-manager.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "chatterbox-test-models.hpp"
#include "platform/log/system-log.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/shared/synthesis-test-support.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

class ChatterboxManagerUse : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<platform::MemoryLogSink>();
        // The replaced sink is kept so TearDown can put it back; otherwise later tests would go on
        // logging into this fixture's sink.
        previousSink = platform::replaceSystemLogSink(sink);
        kit.script().tokens = {5, 17, 9};
        kit.script().silentAlignment = true;
    }
    void TearDown() override {
        platform::replaceSystemLogSink(previousSink);
        // Offline mode is a static switch, so it is cleared here as well, in case a test ends
        // between turning it on and off.
        HFClient::setOfflineMode(false);
    }
    ChatterboxManager::Configuration configuration() const { return {.directory = folder.path(), .dimensions = kit.dimensions()}; }
    std::vector<std::string> messages(std::string_view category) const {
        std::vector<std::string> found;
        // Records keep their order, which lets a test check the lines by index.
        for (const auto& record : sink->records())
            if (record.category == category) found.push_back(record.message);
        return found;
    }

    testing::ChatterboxTestModels kit;
    testsupport::TemporaryFolder folder;
    std::shared_ptr<platform::MemoryLogSink> sink;
    std::shared_ptr<platform::SystemLogSink> previousSink;
};

TEST_F(ChatterboxManagerUse, AFreshManagerLoadsOnItsFirstSynthesis) {
    kit.writeRepository(folder / "chatterbox-multilingual");
    ChatterboxManager manager(configuration());
    EXPECT_FALSE(manager.isInitialized());
    const auto audio = manager.synthesize("a", "en", {}, 77);
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_LE(audio.samples.size(), 960u * 3u);
    // Three scripted tokens at 960 samples each give 2880 samples, which is the 0.12 s at 24000 Hz
    // in the log line below.
    EXPECT_EQ(audio.samples.size(), 6u * 480u);
    const auto lines = messages("ChatterboxManager");
    // A fatal check, because the next lines index both entries.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Chatterbox Multilingual models ready");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Synthesized 0\.12s \(3 tokens\): prefill \d+ms, decode \d+\.\dms/token, flow \d+ms, vocoder \d+ms)")))
        << lines[1];

    // Loaded once: the files may go, initialize does not look again.
    fs::remove_all(folder / "chatterbox-multilingual");
    manager.initialize();
    EXPECT_EQ(manager.synthesize("a", "en", {}, 77).samples, audio.samples);
    // A language outside the list is refused after loading, before any model runs.
    kit.record() = {};
    // The first 30 characters end inside the word "not", so the list of supported languages is
    // left out of the comparison.
    EXPECT_EQ(testing::failureText([&] { manager.synthesize("a", "zh", {}, 77); }).substr(0, 30), "Chatterbox language 'zh' is no");
    EXPECT_EQ(kit.record().prefillCalls, 0);
}

TEST_F(ChatterboxManagerUse, TwoManagersGiveTheSameAudioForTheSameSeed) {
    kit.writeRepository(folder / "chatterbox-multilingual");
    ChatterboxManager first(configuration());
    ChatterboxManager second(configuration());
    const auto one = first.synthesize("a", "fr", {}, 123456789);
    EXPECT_EQ(second.synthesize("a", "fr", {}, 123456789).samples, one.samples);
    EXPECT_NE(second.synthesize("a", "fr", {}, 123456780).samples, one.samples);
}

TEST_F(ChatterboxManagerUse, AFailedLoadLeavesTheManagerEmptyForTheNextCall) {
    HFClient::setOfflineMode(true);  // nothing on disk and no hub: the download is refused
    ChatterboxManager manager(configuration());
    EXPECT_ANY_THROW(manager.synthesize("a"));
    EXPECT_FALSE(manager.isInitialized());
    HFClient::setOfflineMode(false);
    kit.writeRepository(folder / "chatterbox-multilingual");
    // The same manager object is used again: a failed load must not be remembered, and this call
    // loads from the files just written.
    EXPECT_FALSE(manager.synthesize("a").samples.empty());
}

TEST(ChatterboxManagerTiming, FormatsTheStagesOfOneSynthesis) {
    ChatterboxSynthesizer::Result result;
    // 76800 samples at 24000 Hz are 3.20 s.
    result.samples.resize(76800);
    result.speechTokenCount = 80;
    result.generatedTokenCount = 80;
    // Whole milliseconds are cut, not rounded: 41.5 ms prints as 41, 230.9 as 230 and 95.9 as 95.
    result.prefillSeconds = 0.0415;
    result.decodeSeconds = 1.0;
    result.flowSeconds = 0.2309;
    result.vocoderSeconds = 0.0959;
    EXPECT_EQ(ChatterboxManager::timingLine(result), "Synthesized 3.20s (80 tokens): prefill 41ms, decode 12.5ms/token, flow 230ms, vocoder 95ms");
    // With no generated tokens the decode time is divided by one, so 0.004 s prints as 4.0ms/token
    // instead of dividing by zero.
    result.generatedTokenCount = 0;
    result.decodeSeconds = 0.004;
    EXPECT_EQ(ChatterboxManager::timingLine(result), "Synthesized 3.20s (80 tokens): prefill 41ms, decode 4.0ms/token, flow 230ms, vocoder 95ms");
}

}  // namespace
}  // namespace sonavel
