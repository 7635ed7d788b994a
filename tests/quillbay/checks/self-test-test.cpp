/*
 * Runs the self-test modes (analyze, throughput, dictate from a file and record) inside the test
 * process and checks the JSON verdict and exit status each returns. The modes reach the outside
 * through effects structs, so a test swaps in scripted analyzers, in-memory channels and a console
 * that collects text. A run writes progress lines and one verdict into SelfTestOutput, which the
 * test then splits and parses. The effects hold pointers and references into the rig or the test's
 * locals, so those must outlive the run. The recording test is the exception to scripted sound: it
 * captures from a private PulseAudio server into a temporary home.
 */
#include "quillbay/checks/self-test.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/channel-analyzer.hpp"
#include "pipeline/dictation-transcriber.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/recording/model/audio-device.hpp"
#include "support/environment.hpp"
#include "support/pulse-server.hpp"
#include "support/rttm.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"
#include "transcription/nemotron-segments.hpp"

namespace quillbay::SelfTest {
namespace {

namespace fs = std::filesystem;
using platform::JsonValue;
using transcription::SpeakerTurn;

// A file that cannot be opened reads as an empty string, the same as an empty file. Comparisons
// with non-empty text therefore also prove that the file was written.
std::string readSelfTestFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a mode wrote: the progress lines, then one verdict.
struct SelfTestOutput {
    std::string text;
    // The returned console keeps a pointer to this object, so the output must stay in place and
    // outlive the run that prints to it. Pieces are appended in the order they come.
    Console console() {
        return {[this](std::string_view piece) { text += piece; }};
    }
    // The verdict: the last object, from the first line that opens one.
    JsonValue verdict() const {
        // Progress lines come first and hold no opening brace followed by a line break, so the
        // first such pair marks where the verdict starts.
        const std::size_t start = text.find("{\n");
        EXPECT_NE(start, std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("}\n")) << text;
        // The checks above only record a failure and carry on, as a fatal assertion cannot be used
        // in a function that returns a value. Starting at 0 when no object was found keeps substr
        // from throwing on npos.
        return JsonValue::parse(text.substr(start == std::string::npos ? 0 : start));
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        // Only the text before the verdict is split. With no verdict, find gives npos and the
        // whole text counts as progress lines.
        std::istringstream in(text.substr(0, text.find("{\n")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// A recogniser that hears the scripted tokens at the end and takes a chosen time per second
// of audio, and a diarizer that reports the scripted turns at the end.
struct ScriptedAnalysis {
    std::vector<sonavel::TokenTiming> tokens;
    std::vector<SpeakerTurn> turns;
    // Seconds of sleep for one second of audio; 0 means the recogniser does not sleep at all.
    double secondsPerAudioSecond = 0;

    // Holds a pointer to the script, not a copy, so the script must outlive the analyzer that owns
    // this.
    struct Transcriber : pipeline::ChannelAnalyzer::Transcriber {
        const ScriptedAnalysis* script;
        explicit Transcriber(const ScriptedAnalysis* script) : script(script) {}
        void process(std::span<const float> samples, const platform::CancellationToken&) override {
            // Sample counts turn into seconds at 16 kHz. For example 16000 samples at a rate of
            // 1/1500 sleep for about 0.67 ms.
            if (script->secondsPerAudioSecond > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(double(samples.size()) / 16000 * script->secondsPerAudioSecond));
        }
        // Reports nothing while audio is still coming in, so the scripted words first appear when
        // the recogniser is finished.
        std::vector<sonavel::TokenTiming> tokenTimings() override { return {}; }
        std::vector<sonavel::TokenTiming> finishWithTokenTimings(const platform::CancellationToken&) override {
            return script->tokens;
        }
    };
    // Answers nullopt to each piece of audio and hands over its whole list of turns at finish. It
    // owns its copy of the turns, as the speaker names differ by prefix.
    struct Diarizer : pipeline::ChannelAnalyzer::Diarizer {
        std::vector<SpeakerTurn> turns;
        explicit Diarizer(std::vector<SpeakerTurn> turns) : turns(std::move(turns)) {}
        std::optional<std::vector<SpeakerTurn>> append(std::span<const float>) override { return std::nullopt; }
        std::vector<SpeakerTurn> finish() override { return turns; }
    };

    // Builds the loaders that feed the script to a real ChannelAnalyzer. They capture this, so the
    // script must not move or die while an analyzer may still load.
    pipeline::ChannelAnalyzer::Effects effects() const {
        pipeline::ChannelAnalyzer::Effects made;
        made.loadTranscriber = [this](const platform::CancellationToken&) {
            // A loader returns the part and a message. Here the message is empty because the part
            // is there; the recording test returns a null part with a reason instead.
            return std::pair<std::unique_ptr<pipeline::ChannelAnalyzer::Transcriber>, std::string>(
                std::make_unique<Transcriber>(this), "");
        };
        made.loadDiarizer = [this](const std::string& prefix, const platform::CancellationToken&) {
            // The prefix goes onto a copy, so the script stays as written and can serve several
            // channels. Changing the original would stack one prefix on another with each load.
            std::vector<SpeakerTurn> prefixed = turns;
            for (auto& turn : prefixed) turn.speaker = prefix + turn.speaker;
            return std::pair<std::unique_ptr<pipeline::ChannelAnalyzer::Diarizer>, std::string>(
                std::make_unique<Diarizer>(std::move(prefixed)), "");
        };
        made.modelsOnDisk = [] { return true; };
        return made;
    }
};

// Makes a token with a fixed id and confidence, as the tests here vary only the text and the
// times.
sonavel::TokenTiming selfTestToken(std::string text, double start, double end) {
    return {.token = std::move(text), .tokenId = 1, .startTime = start, .endTime = end, .confidence = 0.9f};
}

// Bundles what one run needs: its queue, script, channel samples and output. The effects point
// back into the rig, so it has to live until the run returns, and each run takes a fresh rig to
// keep outputs apart.
struct AnalysisRig {
    platform::MainQueue mainQueue;
    ScriptedAnalysis script;
    std::map<std::int64_t, std::vector<float>> channels;
    SelfTestOutput output;

    AnalysisEffects effects() {
        AnalysisEffects made;
        made.mainQueue = &mainQueue;
        // Ignores the path and looks only at the channel number. A channel that is not in the map
        // gives nullopt, meaning unreadable, while an empty vector means a channel that was read
        // but holds no samples.
        made.readChannel = [this](std::int64_t channel, const fs::path&) -> std::optional<std::vector<float>> {
            auto found = channels.find(channel);
            if (found == channels.end()) return std::nullopt;
            return found->second;
        };
        // Each call makes a new analyzer with its own loaders, so channels with different prefixes
        // share nothing but the script.
        made.makeAnalyzer = [this](const std::string& prefix) {
            return std::make_unique<pipeline::ChannelAnalyzer>(prefix, script.effects());
        };
        // Sleeps in real time, which lets the slowed recogniser and the feed run against each
        // other as they would outside the test.
        made.sleep = [](std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); };
        made.console = output.console();
        return made;
    }
};

TEST(SelfTestConventions, PercentileAndTheVerdictText) {
    // The values are out of order on purpose, as percentile has to rank them itself. The index is
    // the fraction times the count, cut to a whole number and capped at the last: 0.5 of ten gives
    // index 5, the value 6, and 1.5 of two gives 3, capped to 1, the value 4.
    const std::vector<float> ten = {5, 1, 9, 3, 7, 2, 8, 4, 6, 10};
    EXPECT_EQ(percentile(ten, 0.9), 10.0f);  // index min(9, 9)
    EXPECT_EQ(percentile(ten, 0.5), 6.0f);
    EXPECT_EQ(percentile({3, 1, 2}, 0.5), 2.0f);  // index 1
    // An empty list gives 0 instead of reading past its end; the zero-second recording below
    // relies on this.
    EXPECT_EQ(percentile({}, 0.5), 0.0f);
    EXPECT_EQ(percentile({4, 2}, 1.5), 4.0f);

    Verdict verdict;
    verdict.set("ok", JsonValue::boolean(true));
    verdict.set("b", JsonValue::integer(1));
    // Setting a key again replaces its value. The text lists keys in sorted order, so b comes
    // before ok although ok was set first.
    verdict.set("ok", JsonValue::boolean(false));
    EXPECT_EQ(verdict.text(), "{\n  \"b\": 1,\n  \"ok\": false\n}\n");
    // JSON has no way to write NaN, so the whole verdict has no text, not just this one key.
    verdict.set("nan", JsonValue::number(std::nan("")));
    EXPECT_EQ(verdict.text(), std::nullopt);
    std::string written;
    Console console{[&](std::string_view piece) { written += piece; }};
    EXPECT_EQ(console.finish(verdict, true), 0);  // nothing printed, the status unchanged
    EXPECT_EQ(written, "");
}

TEST(SelfTestAnalyze, TurnsAirtimeRttmAndSegmentFiles) {
    testsupport::TemporaryFolder folder;
    AnalysisRig rig;
    // Seventy seconds at 16 kHz. The samples can be silent because words and turns come from the
    // script, not from the sound.
    rig.channels[0] = std::vector<float>(16000 * 70, 0.0f);
    // Speaker 0 speaks 60 s, speaker 1 2.25 s: under both the 5 s and the 5 % floor.
    rig.script.turns = {{"0", 1.5, 4.25}, {"1", 5.0, 6.0}, {"0", 8.0, 65.25}, {"1", 66.0, 67.25}};
    rig.script.tokens = {selfTestToken("▁hello", 1.6, 2.0), selfTestToken("▁there", 2.1, 2.5),
                         selfTestToken("▁again", 8.5, 9.0)};
    const fs::path rttm = folder / "all.rttm", pruned = folder / "pruned.rttm", segments = folder / "segments.txt";
    // The recording itself is never created, since readChannel ignores the path. Only the name
    // matters: folder and extension fall away, and the blank in it tests how the RTTM file id is
    // formed.
    const std::string input = (folder / "my talk.m4a").string();
    const int status = analyzeFile(input, 0, rttm.string(), pruned.string(), segments.string(), rig.effects());
    EXPECT_EQ(status, 0);
    const JsonValue verdict = rig.output.verdict();
    EXPECT_TRUE(verdict.at("ok").asBool());
    EXPECT_EQ(verdict.at("file").asString(), input);
    EXPECT_EQ(verdict.at("seconds").asDouble(), 70.0);
    // Two speakers are heard and one survives pruning; the airtime checked below is still listed
    // for both, so it is taken before pruning.
    EXPECT_EQ(verdict.at("speakers").asInt64(), 2);
    EXPECT_EQ(verdict.at("speakers_pruned").asInt64(), 1);
    EXPECT_EQ(verdict.at("airtime_seconds").at("0").asDouble(), 60.0);
    EXPECT_EQ(verdict.at("airtime_seconds").at("1").asDouble(), 2.3);  // 2.25, half away from zero
    EXPECT_EQ(verdict.at("turn_count").asInt64(), 4);
    EXPECT_EQ(verdict.at("last_turn_end").asDouble(), 67.25);
    EXPECT_EQ(verdict.at("rttm").asString(), rttm.string());
    EXPECT_EQ(verdict.at("pruned_rttm").asString(), pruned.string());
    EXPECT_TRUE(verdict.at("problems").asArray().empty());

    // Every line has ten fields, the blank of the file id made "_", the channel 1.
    const std::string text = readSelfTestFile(rttm);
    // The fifth field is a length and not an end time: the turn from 1.5 to 4.25 is written as
    // 1.500 and 2.750.
    EXPECT_EQ(text.substr(0, text.find('\n')), "SPEAKER my_talk 1 1.500 2.750 <NA> <NA> spk0 <NA> <NA>");
    // Read back by the independent scorer against the same turns: no error at all.
    std::vector<testsupport::RttmTurn> reference;
    // The reference comes straight from the script and not from the verdict, so a mistake in the
    // written times or speakers would show up as an error rate above 0.
    for (const auto& turn : rig.script.turns) reference.push_back({turn.speaker, turn.start, turn.end});
    testsupport::writeRttm(folder / "reference.rttm", "my_talk", reference);
    const auto scored = testsupport::runCommand({testsupport::systemPython(),
                                                 (testsupport::sourceDirectory() / "tests/support/rttm_der.py").string(), "0.01",
                                                 "0", (folder / "reference.rttm").string(), rttm.string()});
    // Stops the test if the scorer did not run, as its output could not then be read as JSON
    // below.
    ASSERT_EQ(scored.status, 0) << scored.error;
    EXPECT_EQ(JsonValue::parse(scored.output).at("der").asDouble(), 0.0) << scored.output;

    // The pruned turns all belong to the survivor.
    const std::string prunedText = readSelfTestFile(pruned);
    // The blank after the name ends the speaker field, so the search matches spk1 as a whole name.
    EXPECT_EQ(prunedText.find("spk1 "), std::string::npos) << prunedText;
    // Still four lines: the two turns of the pruned speaker are given to the survivor and not
    // dropped.
    EXPECT_EQ(std::count(prunedText.begin(), prunedText.end(), '\n'), 4);

    // The segment list: start and end with two decimals, then the text, a line each.
    const auto expected = transcription::NemotronSegments::segments(rig.script.tokens);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(verdict.at("segment_count").asInt64(), std::int64_t(expected.size()));
    std::string list;
    for (const auto& segment : expected) {
        char line[64];
        std::snprintf(line, sizeof line, "%.2f %.2f ", segment.start, segment.end);
        list += line + segment.text + "\n";
    }
    EXPECT_EQ(readSelfTestFile(segments), list);
    // The verdict carries the end time itself, while the file holds it rounded to two decimals.
    EXPECT_EQ(verdict.at("last_segment_end").asDouble(), expected.back().end);
}

TEST(SelfTestAnalyze, SilenceUnreadableChannelsAndUnwritableFiles) {
    testsupport::TemporaryFolder folder;
    {
        AnalysisRig rig;
        rig.channels[0] = std::vector<float>(16000, 0.0f);
        const fs::path rttm = folder / "silence.rttm";
        // Finding no speakers is a valid result, so the status is 0 even though nothing was
        // recognised.
        EXPECT_EQ(analyzeFile("talk.wav", 0, rttm.string(), std::nullopt, std::nullopt, rig.effects()), 0);
        const JsonValue verdict = rig.output.verdict();
        EXPECT_EQ(verdict.at("speakers").asInt64(), 0);
        EXPECT_TRUE(verdict.at("airtime_seconds").asObject().empty());
        EXPECT_EQ(verdict.at("last_turn_end").asDouble(), 0.0);
        // With no turns the file still gets a lone line break. That tells it apart from a file
        // that was never written, which would read as an empty string.
        EXPECT_EQ(readSelfTestFile(rttm), "\n");
    }
    {
        AnalysisRig rig;
        rig.channels[0] = std::vector<float>(16000, 0.0f);
        // Only channel 0 exists, so asking for channel 1 fails. The verdict names the channel and
        // the file, and leaves out the length because nothing was read.
        EXPECT_EQ(analyzeFile("mono.wav", 1, std::nullopt, std::nullopt, std::nullopt, rig.effects()), 1);
        const JsonValue verdict = rig.output.verdict();
        EXPECT_FALSE(verdict.at("ok").asBool());
        EXPECT_EQ(verdict.at("error").asString(), "could not read channel 1 of mono.wav");
        EXPECT_EQ(verdict.at("channel").asInt64(), 1);
        EXPECT_EQ(verdict.find("seconds"), nullptr);
    }
    {
        // A file asked for that cannot be written is named, and the run fails.
        AnalysisRig rig;
        rig.channels[0] = std::vector<float>(16000, 0.0f);
        rig.script.turns = {{"0", 0.0, 0.5}};
        // The parent folder is never made, so opening this path for writing fails.
        const std::string missing = (folder / "no-such-folder" / "out.rttm").string();
        const fs::path pruned = folder / "pruned.rttm";
        EXPECT_EQ(analyzeFile("talk.wav", 0, missing, pruned.string(), std::nullopt, rig.effects()), 1);
        const JsonValue verdict = rig.output.verdict();
        EXPECT_FALSE(verdict.at("ok").asBool());
        EXPECT_EQ(verdict.at("error").asString(), "could not write " + missing);
        // The failed file is missing from the verdict, but the failure does not stop the second
        // file: the pruned list is still written and named.
        EXPECT_EQ(verdict.find("rttm"), nullptr);
        EXPECT_EQ(verdict.at("pruned_rttm").asString(), pruned.string());
        EXPECT_EQ(readSelfTestFile(pruned), "SPEAKER talk 1 0.000 0.500 <NA> <NA> spk0 <NA> <NA>\n");
    }
}

TEST(SelfTestThroughput, ProgressLinesPerTenMinutesAndTheVerdict) {
    AnalysisRig rig;
    // A 30 s file, mono; the recogniser runs 1500 times faster than real time, so the feed
    // of 25 minutes meets the 20 s back-pressure.
    rig.channels[0] = std::vector<float>(16000 * 30, 0.1f);
    // Twenty-five minutes are 1500 s of audio, so each channel sleeps about 1 s in total.
    rig.script.secondsPerAudioSecond = 1.0 / 1500;
    rig.script.tokens = {selfTestToken("▁word", 1.0, 1.4)};
    rig.script.turns = {{"0", 0.0, 2.0}, {"1", 3.0, 4.0}};
    EXPECT_EQ(throughput("talk.wav", 25, rig.effects()), 0);
    const auto lines = rig.output.lines();
    // One line for each full ten minutes and one for the rest: 10, 20 and then 25. Stopping here
    // on a wrong count keeps the loop below within the list.
    ASSERT_EQ(lines.size(), 3u) << rig.output.text;
    const char* minutes[] = {"  10 min  x_realtime ", "  20 min  x_realtime ", "  25 min  x_realtime "};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with(minutes[i])) << lines[i];
        double backlog = 0;
        // Fatal, because a line without a number would leave backlog at 0 and pass the limit check
        // for the wrong reason.
        ASSERT_EQ(std::sscanf(lines[i].c_str() + lines[i].find("backlog"), "backlog %lf s", &backlog), 1) << lines[i];
        EXPECT_LE(backlog, throughputMaxBacklog + 0.2);
    }
    const JsonValue verdict = rig.output.verdict();
    EXPECT_TRUE(verdict.at("ok").asBool());
    EXPECT_EQ(verdict.at("minutes").asDouble(), 25.0);
    // The mono file feeds two channels, and each gets the whole script: one segment and two turns
    // apiece, so 2 words and 4 turns.
    EXPECT_EQ(verdict.at("words").asInt64(), 2);  // one segment per channel
    EXPECT_EQ(verdict.at("turns").asInt64(), 4);
}

TEST(SelfTestThroughput, ShortFeedsAndRefusals) {
    {
        AnalysisRig rig;
        rig.channels[0] = std::vector<float>(16000 * 30, 0.1f);
        // The two channels differ in length, 30 s and 7 s, and both are shorter than the minute to
        // be fed. The run must still reach the full minute.
        rig.channels[1] = std::vector<float>(16000 * 7, 0.2f);
        EXPECT_EQ(throughput("talk.wav", 1, rig.effects()), 0);
        const auto lines = rig.output.lines();
        ASSERT_EQ(lines.size(), 1u) << rig.output.text;
        EXPECT_TRUE(lines[0].starts_with("   1 min  x_realtime ")) << lines[0];
        // No recogniser words here: no updates, an average of 0.
        EXPECT_NE(lines[0].find("derive avg   0.00 ms"), std::string::npos) << lines[0];
    }
    // One refused feed: the minutes asked for, the channels on hand and the error the verdict must
    // name.
    struct Case {
        double minutes;
        std::map<std::int64_t, std::vector<float>> channels;
        std::string error;  // empty: the zero-minute verdict
    };
    // Zero and negative minutes end in a plain verdict of zeros with no error key, though the
    // status is still 1. The largest case, 1e13 minutes, would be 9.6e18 samples at 16 kHz, above
    // the 9.22e18 or so that a signed 64-bit count can hold. The last two cases tell an empty
    // channel from a missing one.
    const Case cases[] = {
        {0, {{0, std::vector<float>(1600, 0.1f)}}, ""},
        {-3, {{0, std::vector<float>(1600, 0.1f)}}, ""},
        {std::nan(""), {{0, std::vector<float>(1600, 0.1f)}}, "cannot feed nan minutes"},
        {INFINITY, {{0, std::vector<float>(1600, 0.1f)}}, "cannot feed inf minutes"},
        {1e13, {{0, std::vector<float>(1600, 0.1f)}}, "cannot feed 10000000000000 minutes"},
        {1, {{0, {}}}, "talk.wav holds no samples"},
        {1, {}, "could not read talk.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        AnalysisRig rig;
        rig.channels = c.channels;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(throughput("talk.wav", c.minutes, rig.effects()), 1);
        // A refusal has to come quickly. A run that began to feed an endless or enormous length
        // would not return within this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_TRUE(rig.output.lines().empty()) << rig.output.text;
        const JsonValue verdict = rig.output.verdict();
        EXPECT_FALSE(verdict.at("ok").asBool());
        if (c.error.empty()) {
            EXPECT_EQ(verdict.find("error"), nullptr);
            EXPECT_EQ(verdict.at("words").asInt64(), 0);
            EXPECT_EQ(verdict.at("turns").asInt64(), 0);
            EXPECT_EQ(verdict.at("finish_seconds").asDouble(), 0.0);
        } else {
            EXPECT_EQ(verdict.at("error").asString(), c.error);
        }
    }
}

TEST(SelfTestDictateFile, VerdictsOfAScriptedRecogniser) {
    using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
    testsupport::TemporaryFolder folder;
    // Puts scripted models into the temporary folder, and the loader below reads them from there.
    // The folder must therefore stay until the last run is over.
    testsupport::ScriptedTransducer transducer(
        folder.path(), {.chunkMelFrames = 112, .models = {"decoder", "joint", "decoder_joint"}, .script = {{3, 0}, {6, 1}}});
    pipeline::NemotronModelLoader loader([&] { return Manager::preloadShared(folder.path(), std::nullopt); });
    platform::MainQueue mainQueue;
    // Two seconds of a 440 Hz tone at an amplitude of 0.3, so there is real signal on the first
    // channel.
    std::vector<float> tone(16000 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    // As long as the tone but silent, so a run that took the wrong channel of talk.wav would hear
    // nothing.
    std::vector<float> stereoSecond(tone.size(), 0.0f);

    auto effects = [&](SelfTestOutput& output, bool modelsLoad) {
        DictationEffects made;
        made.mainQueue = &mainQueue;
        // The file name picks the case: silence.wav is one second of zeros, talk.wav has the tone
        // on channel 0, and any other name is unreadable.
        made.readChannel = [&](std::int64_t channel, const fs::path& file) -> std::optional<std::vector<float>> {
            if (file == "silence.wav") return std::vector<float>(16000, 0.0f);
            if (file == "talk.wav") return channel == 0 ? tone : stereoSecond;
            return std::nullopt;
        };
        // The flag is copied because it is a parameter and gone once this factory returns; the
        // loader is a local of the test, so a reference to it stays valid.
        made.prepareTranscriber = [&, modelsLoad](pipeline::DictationTranscriber& transcriber) {
            if (!modelsLoad) return false;
            return transcriber.prepare(loader);
        };
        // Voice activity detection is unavailable in these runs, and dictation has to reach its
        // verdict without it.
        made.prepareVoiceActivity = [](pipeline::DictationVoiceActivity&) { return false; };
        made.console = output.console();
        return made;
    };

    for (bool printText : {false, true}) {
        SelfTestOutput output;
        EXPECT_EQ(dictateFile("talk.wav", printText, effects(output, true)), 0);
        const JsonValue verdict = output.verdict();
        EXPECT_TRUE(verdict.at("ok").asBool());
        EXPECT_FALSE(verdict.at("voice_activity").asBool());
        EXPECT_EQ(verdict.at("verdict").asString(), "insert");
        EXPECT_EQ(verdict.at("audio_seconds").asDouble(), 2.0);
        EXPECT_GT(verdict.at("words").asInt64(), 0);
        // The tone lasts 2 s, so the insertion falls after the end of the audio and not in the
        // middle of it.
        EXPECT_GT(verdict.at("inserted_at_seconds").asDouble(), 2.0);
        if (printText) {
            const std::string& text = verdict.at("text").asString();
            // Length is counted in grapheme clusters, what a reader sees as one character, and not
            // in bytes.
            EXPECT_EQ(verdict.at("text_chars").asInt64(), std::int64_t(platform::graphemeClusters(text).size()));
        } else {
            // The recognised words stay out of the verdict unless they were asked for.
            EXPECT_EQ(verdict.find("text"), nullptr);
        }
    }
    {
        SelfTestOutput output;
        // Giving up on silence is a normal outcome, so the status is 0 with no text and no words.
        EXPECT_EQ(dictateFile("silence.wav", false, effects(output, true)), 0);
        const JsonValue verdict = output.verdict();
        EXPECT_EQ(verdict.at("verdict").asString(), "giveUp");
        EXPECT_EQ(verdict.at("text_chars").asInt64(), 0);
        EXPECT_EQ(verdict.at("words").asInt64(), 0);
    }
    {
        SelfTestOutput output;
        EXPECT_EQ(dictateFile("talk.wav", false, effects(output, false)), 1);
        const JsonValue verdict = output.verdict();
        EXPECT_FALSE(verdict.at("ok").asBool());
        EXPECT_EQ(verdict.at("error").asString(), "the Nemotron models could not load");
        // The length is reported even though the models failed, so the audio was read by then.
        EXPECT_EQ(verdict.at("audio_seconds").asDouble(), 2.0);
    }
    {
        SelfTestOutput output;
        EXPECT_EQ(dictateFile("gone.wav", false, effects(output, true)), 1);
        EXPECT_EQ(output.verdict().at("error").asString(), "could not read channel 0 of gone.wav");
    }
}

// A real recording from the default source of a private PulseAudio server, filed in a
// temporary store; the analyzers have no models.
TEST(SelfTestRecording, RecordsFilesAndCleansUp) {
    testsupport::PulseServer pulse;
    testsupport::TemporaryFolder folder;
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "tmp");
    // Moves the home folder so that the store resolves below it, and clears the variable for the
    // store's own place, which could otherwise lead the test to a real store.
    testsupport::ScopedEnvironmentVariable home("HOME", (folder / "home").string());
    testsupport::ScopedEnvironmentVariable quillHome("QUILL_HOME", std::nullopt);
    // The process's queue, as the live recorder's watchdogs post to it after the recorder is gone.
    platform::MainQueue& mainQueue = platform::MainQueue::shared();
    auto server = platform::makeLiveSoundServer(pulse.address());
    pipeline::ChannelAnalyzer::Effects noModels;
    // Each loader gives a null part and a reason. Recording has to work without analysis and pass
    // a note on in the verdict, checked below as model_note.
    noModels.loadTranscriber = [](const platform::CancellationToken&) {
        return std::pair<std::unique_ptr<pipeline::ChannelAnalyzer::Transcriber>, std::string>(nullptr, "live words unavailable: none here");
    };
    noModels.loadDiarizer = [](const std::string&, const platform::CancellationToken&) {
        return std::pair<std::unique_ptr<pipeline::ChannelAnalyzer::Diarizer>, std::string>(nullptr, "speaker labels unavailable: none here");
    };
    noModels.modelsOnDisk = [] { return false; };

    // Set to hold the recorder's start until released.
    std::optional<std::promise<void>> holdStart;
    std::shared_future<void> startReleased;
    // Builds the effects for one run around the shared server and queue. The output is passed by
    // reference and must outlive that run.
    auto effects = [&](SelfTestOutput& output) {
        RecordingEffects made;
        made.mainQueue = &mainQueue;
        made.microphoneAccess = [server] { return Permissions::microphoneAccess(*server); };
        made.requestMicrophone = [server] { return Permissions::microphoneAccess(*server); };
        made.screenCapturePreflight = [] { return false; };
        made.resolveStore = [] { return QuillStore::resolve(); };
        made.makeRecorder = [&, server](const fs::path& inbox, const std::string& stem, Recorder::Options options) {
            // Starts from the live effects and replaces only some of them, so the rest of the
            // recorder is the real one, now tied to the private server.
            RecorderEffects live = RecorderEffects::live();
            live.soundServer = server;
            live.mainQueue = &mainQueue;
            live.outputRoute = [server] { return AudioDevice::defaultOutputRoute(*server); };
            live.microphoneAuthorized = [] { return true; };
            if (holdStart) {
                // Blocks without a time limit until the promise is fulfilled, then returns no
                // replacements. The lambda keeps its own copy of the shared future, which can be
                // copied and waited on more than once.
                live.aliases = [released = startReleased] {
                    released.wait();
                    return std::vector<transcription::VocabularyRescoring::Replacement>();
                };
            }
            live.makeAnalyzer = [&](const std::string& prefix) {
                return pipelineLaneAnalyzer(std::make_unique<pipeline::ChannelAnalyzer>(prefix, noModels));
            };
            return std::make_unique<Recorder>(inbox, stem, options, live);
        };
        made.temporaryFolder = [&] { return folder / "tmp"; };
        made.console = output.console();
        return made;
    };
    const fs::path inbox = folder / "home" / "quill" / "inbox";
    // Lists the file names in the inbox. The iterator throws if the folder does not exist, so call
    // this after a run has set up the store.
    auto inboxEntries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(inbox)) names.push_back(entry.path().filename().string());
        return names;
    };

    {
        SelfTestOutput output;
        // Records for 2 s; the second argument asks to keep the temporary store. The runs below
        // pass false there and must leave no kept_store behind.
        const int status = run(2.0, true, false, effects(output));
        const JsonValue verdict = output.verdict();
        EXPECT_EQ(status, 0) << output.text;
        EXPECT_TRUE(verdict.at("ok").asBool());
        EXPECT_EQ(verdict.at("microphone").asString(), "granted");
        EXPECT_EQ(verdict.at("store_root").asString(), (folder / "home" / "quill").string());
        EXPECT_EQ(verdict.at("mic_sample_rate").asDouble(), 48000.0);
        EXPECT_EQ(verdict.at("file_channels").asInt64(), 2);
        // Real capture has no exact length, so the checks here use bounds instead of equal values.
        EXPECT_GE(verdict.at("file_seconds").asDouble(), 1.0);
        EXPECT_TRUE(verdict.at("saw_mic_signal").asBool());  // the 440 Hz tone
        EXPECT_GT(verdict.at("meter_max").asDouble(), 0.0);
        EXPECT_GT(verdict.at("mic_dbfs_max").asDouble(), -40.0);
        EXPECT_GT(verdict.at("mic_buffers").asInt64(), 0);
        EXPECT_TRUE(verdict.at("note_written").asBool());
        EXPECT_EQ(verdict.find("note_error"), nullptr);
        // The note went to the temporary store, kept on request; the inbox is empty.
        const std::string kept = verdict.at("kept_store").asString();
        EXPECT_EQ(verdict.at("note_store_root").asString(), kept);
        EXPECT_EQ(fs::path(kept).parent_path(), folder / "tmp");
        const std::string note = verdict.at("note_path").asString();
        // Accepts a path relative to the store as well as an absolute one.
        EXPECT_TRUE(fs::is_regular_file(fs::path(kept) / note) || fs::is_regular_file(note)) << note;
        EXPECT_TRUE(inboxEntries().empty());
        EXPECT_FALSE(verdict.at("model_note").asString().empty());
        EXPECT_FALSE(verdict.at("prepare_seconds").isNull());
        // Has to go before the next run, which checks that the temporary folder is empty.
        fs::remove_all(kept);
    }
    {
        // Zero seconds: no meter sample; whatever the stop took is filed or too short, and
        // nothing is left anywhere.
        SelfTestOutput output;
        const int status = run(0, false, false, effects(output));
        const JsonValue verdict = output.verdict();
        // Timing decides whether anything was captured, so either outcome is allowed, but the
        // status must agree with the verdict.
        EXPECT_EQ(status, verdict.at("ok").asBool() ? 0 : 1);
        EXPECT_EQ(verdict.at("meter_max").asDouble(), 0.0);
        // With no sample the maximum stays at its floor of -140, while the percentiles of an empty
        // list are 0. The two kinds of value therefore differ although nothing was measured.
        EXPECT_EQ(verdict.at("mic_dbfs_max").asDouble(), -140.0);
        EXPECT_EQ(verdict.at("meter_p90").asDouble(), 0.0);
        EXPECT_EQ(verdict.at("mic_dbfs_p50").asDouble(), 0.0);
        // Exactly one of the two holds: either a note was written or the reason is given.
        EXPECT_NE(verdict.at("note_written").asBool(), verdict.find("note_error") != nullptr);
        if (verdict.at("duration_sec").asDouble() <= tooShortSeconds) {
            EXPECT_EQ(verdict.at("note_error").asString(), "the recording was too short to file");
        }
        EXPECT_EQ(verdict.find("kept_store"), nullptr);
        EXPECT_TRUE(inboxEntries().empty());
        EXPECT_TRUE(fs::is_empty(folder / "tmp"));
    }
    {
        // A start that outlasts its time-out: the recording is thrown away, also what the
        // late start went on to open.
        holdStart.emplace();
        startReleased = holdStart->get_future().share();
        SelfTestOutput output;
        RecordingEffects made = effects(output);
        // The limit runs out at 0.2 s, well before the helper thread lets the start go on at about
        // 0.6 s.
        made.startTimeoutSeconds = 0.2;
        // Releases from another thread because this one is busy inside run, and the held start
        // would otherwise never end.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            holdStart->set_value();
        });
        EXPECT_EQ(run(2, false, false, made), 1);
        // The thread refers to locals of this test, so it is joined before they go; destroying a
        // thread that is still joinable would end the program.
        release.join();
        const JsonValue verdict = output.verdict();
        EXPECT_EQ(verdict.at("error").asString(), "start timed out");
        EXPECT_EQ(verdict.find("mic_sample_rate"), nullptr);
        EXPECT_TRUE(inboxEntries().empty());
    }
}

}  // namespace
}  // namespace quillbay::SelfTest
