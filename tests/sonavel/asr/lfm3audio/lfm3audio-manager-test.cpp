/*
 * Drives the manager's offline transcription, live transcription and speech synthesis on a
 * synthetic bundle whose model outputs are scripted. A test sets a script that maps the last fed
 * id to the next candidates, runs the manager, then reads the recorder to see which rows reached
 * the first stage and in what order. Expected texts and row sequences therefore follow from small
 * rules in each test. The speech tests build on the same fixture, adding a plan of audio and end
 * frames and recovering the generated codes from what the codec was given. Threads and promises
 * hold a model call open where ordering or cancellation matters.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-manager.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../../tts/lfm3audio/lfm3audio-speech-test-models.hpp"
#include "lfm3audio-test-models.hpp"
#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::failure;

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;
using Candidates = std::vector<std::pair<std::int64_t, float>>;

// The prompts fed here end in a newline row, so what a script answers to newline is the first id
// of the text.
constexpr std::int64_t newline = 10, letterA = 97, hello = 259;
constexpr std::int64_t chunkEnd = 125014, endOfText = 124900, resumeAudio = 125012;

// The bundle's callbacks go through the fixture's script and depthLogits members at call time, so
// a test may replace either one before or after calling manager(). The manager must not outlive
// the fixture, because those callbacks capture this.
class LFM3AudioManagerTest : public ::testing::Test {
protected:
    // The head answers whatever the test's script says for the id of the last row.
    std::unique_ptr<LFM3AudioManager> manager(bool speech = false, int codecFailAt = 0) {
        testing::LFM3AudioBundleOptions options;
        options.config = testing::managerPackConfig();
        options.vocab = 125040;
        // Covers the ids the tests expect to see fed back as rows: single-byte ids and hello fall
        // below 300, and the two markers are added by hand.
        for (std::int64_t id = 0; id < 300; ++id) options.embeddedIds.push_back(id);
        options.embeddedIds.insert(options.embeddedIds.end(), {resumeAudio, chunkEnd});
        options.speech = speech;
        // Calls the member instead of copying it, which is what lets a test swap scripts on a
        // loaded manager.
        options.script = [this](std::int64_t id) { return script(id); };
        options.depthScript = [this](const std::vector<float>&) { return depthLogits(); };
        options.codecFailAt = codecFailAt;
        options.speechRecorder = speechRecorder;
        testing::writeSyntheticBundle(bundle, registry, recorder, options);
        recorder->rowsOnly = true;
        return std::make_unique<LFM3AudioManager>(
            LFM3AudioModels::load(bundle, LFM3AudioBackend::coreML, std::nullopt, speech, {}, [] { return std::nullopt; }));
    }

    // The ids of every row the first stage was fed, padding left out.
    Ids fedIds() const {
        Ids ids;
        for (const auto& call : recorder->calls(0)) {
            const auto& x = call.inputs.at("x");
            // The input is a flat array of rows, 2048 values wide.
            for (std::size_t row = 0; row * 2048 < x.size(); ++row) {
                // The id is encoded in a row's first two values as half floats, so the recorded
                // floats are converted back to those bits before decoding.
                std::vector<std::uint16_t> first{platform::float16FromFloat(x[row * 2048]),
                                                 platform::float16FromFloat(x[row * 2048 + 1])};
                const auto id = testing::idOfRow(first.data());
                // A negative id marks a row that stands for nothing. Audio rows do decode to ids,
                // from 1000 up, and so show up in the sequence.
                if (id >= 0) ids.push_back(id);
            }
        }
        return ids;
    }

    Ids encode(const std::string& text) const {
        auto tokenizer = ByteLevelBPETokenizer::fromJson(testing::testTokenizerJson(), "tokenizer.json");
        const auto ids = tokenizer.encode(text);
        return Ids(ids.begin(), ids.end());
    }

    // The audio rows of live encoder call k: 12 rows standing for 1000 + 64k + r.
    static Ids liveRows(std::int64_t call) {
        // A live chunk is 96 mel frames and 8 frames make one row, hence 12 rows; call 1 gives
        // 1064 to 1075. The tests expect the call number to restart with a new session, but not at
        // recorder->clear() or when the context is rebuilt.
        Ids rows;
        for (std::int64_t r = 0; r < 12; ++r) rows.push_back(1000 + 64 * call + r);
        return rows;
    }

    static Ids join(std::initializer_list<Ids> parts) {
        Ids all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    // Must be declared before bundle, whose initialiser uses it.
    testsupport::TemporaryFolder folder;
    const fs::path bundle = folder / "lfm3-audio-2b";
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<testing::LFM3AudioRecorder> recorder = std::make_shared<testing::LFM3AudioRecorder>();
    // By default a text is hello followed by the end id, which transcribes as "hello" with a token
    // count of 1.
    std::function<Candidates(std::int64_t)> script = [](std::int64_t id) -> Candidates {
        if (id == newline) return {{hello, 1}};
        return {{endOfText, 1}};
    };
    // 24204 is 12 codebooks of 2017 logits each, with the end code last at index 2016. Zeros
    // everywhere make the choices equally likely.
    std::function<std::vector<float>()> depthLogits = [] { return std::vector<float>(24204, 0.0f); };
    std::shared_ptr<testing::LFM3AudioSpeechRecorder> speechRecorder = std::make_shared<testing::LFM3AudioSpeechRecorder>();
    // Spelled out here, so that a change to the live prompt in the manager fails these tests.
    const std::string livePrompt = "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";
};

TEST_F(LFM3AudioManagerTest, FortySecondsAreOneSegmentAndOneSampleMoreAreTwo) {
    auto lfm = manager();
    // At 16 kHz 640000 samples are exactly 40 seconds, so the limit itself still fits in one
    // segment.
    for (std::size_t samples : {640000u, 640001u}) {
        SCOPED_TRACE(samples);
        recorder->clear();
        const auto result = lfm->transcribe(std::vector<float>(samples, 0.01f));
        const bool split = samples > 640000;
        // Segment texts are joined by a space, and each segment contributes one counted token.
        EXPECT_EQ(result.text, split ? "hello hello" : "hello");
        EXPECT_EQ(result.tokenCount, split ? 2 : 1);
        EXPECT_DOUBLE_EQ(result.audioDuration, double(samples) / 16000);
        EXPECT_GT(result.processingTime, 0);
        EXPECT_GT(result.rtfx(), 0);
        // The prompt, one placeholder row per 8 mel frames, the suffix, then the text.
        const auto prompt = LFM3AudioConfig::asrPrompt(std::nullopt);
        const auto fed = fedIds();
        const auto prefix = encode(prompt.prefix);
        ASSERT_GE(fed.size(), prefix.size());
        EXPECT_EQ(Ids(fed.begin(), fed.begin() + std::ptrdiff_t(prefix.size())), prefix);
        // (640000 - 400 + 159) / 160 + 1 is 3999 frames, which round up to (3999 + 7) / 8 = 500
        // rows. The row count is checked only for the unsplit signal, since it would otherwise
        // depend on where the cut falls.
        const std::size_t frames = split ? 0 : (640000 - 400 + 159) / 160 + 1;
        if (!split) {
            // The final 1 is hello, fed back to get the next answer. The end id that follows is
            // not fed.
            EXPECT_EQ(fed.size(), prefix.size() + (frames + 7) / 8 + encode(prompt.suffix).size() + 1);
        }
    }
}

TEST_F(LFM3AudioManagerTest, AnEndIdFirstGivesNoTextAndTheCapStopsATextThatNeverEnds) {
    int answers = 0;
    script = [&](std::int64_t id) -> Candidates {
        // Counts prompts, not tokens. The first segment starts with hello, and later ones start
        // with the end id, so the second segment adds neither text nor a separating space.
        if (id == newline) return {{++answers == 1 ? hello : endOfText, 1}};
        // The chunk end id also ends an offline text.
        return {{chunkEnd, 1}};
    };
    auto lfm = manager();
    auto result = lfm->transcribe(std::vector<float>(700000, 0.01f));  // two segments
    EXPECT_EQ(result.text, "hello");
    EXPECT_EQ(result.tokenCount, 1);
    result = lfm->transcribe(std::vector<float>(700000, 0.01f));
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.tokenCount, 0);

    // A suppressed candidate is never chosen; a text that never ends stops at 1024 ids.
    script = [](std::int64_t) -> Candidates { return {{125031, 9}, {125012, 8}, {letterA, 1}}; };
    result = lfm->transcribe(std::vector<float>(16000, 0.01f), "German");
    EXPECT_EQ(result.tokenCount, 1024);
    EXPECT_EQ(result.text, std::string(1024, 'a'));
    const auto fed = fedIds();
    const auto prefix = encode(LFM3AudioConfig::asrPrompt("German").prefix);
    // Searches instead of comparing from the start, because the recorder still holds the rows of
    // the two earlier calls.
    EXPECT_TRUE(std::search(fed.begin(), fed.end(), prefix.begin(), prefix.end()) != fed.end());
}

TEST_F(LFM3AudioManagerTest, ConcurrentRequestsRunOneAfterAnotherInCallOrder) {
    std::promise<void> entered, proceed;
    auto proceeding = proceed.get_future().share();
    std::atomic<int> calls{0};
    std::vector<std::string> order;
    std::mutex orderLock;
    std::thread::id firstThread;
    // Each request's last model call notes whose it was: inside the gate, so the notes keep
    // the order the requests ran in.
    script = [&](std::int64_t id) -> Candidates {
        // The count goes up only on newline, so it is the number of requests whose prompt has
        // reached the head. Only the first of them blocks.
        if (id == newline && calls++ == 0) {
            entered.set_value();
            proceeding.wait();  // the first request holds the gate until the test lets go
        }
        // hello is fed once per request and answered with the end id, which makes it the request's
        // last call. Comparing thread ids relies on the script running on the thread that called
        // transcribe.
        if (id == hello) {
            std::lock_guard guard(orderLock);
            order.push_back(std::this_thread::get_id() == firstThread ? "first" : "second");
        }
        return {{id == newline ? hello : endOfText, 1}};
    };
    auto lfm = manager();
    std::promise<void> named;
    std::jthread first([&] {
        // Waits until firstThread has been assigned, since the script reads it from this thread.
        named.get_future().wait();
        lfm->transcribe(std::vector<float>(16000, 0.01f));
    });
    firstThread = first.get_id();
    named.set_value();
    // The second request may start only once the first is known to be inside the model, or the
    // call order would be open.
    entered.get_future().wait();
    std::jthread second([&] { lfm->transcribe(std::vector<float>(16000, 0.01f)); });
    // The second request cannot reach the models while the first holds the gate.
    for (int spin = 0; spin < 1000; ++spin) std::this_thread::yield();
    EXPECT_EQ(calls.load(), 1);
    proceed.set_value();
    // Both joins come before order is read without its lock.
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(LFM3AudioManagerTest, LiveChunksFeedThePendingEndThenTheirAudioRows) {
    // Every chunk's audio answers "a", and "a" ends the chunk.
    script = [](std::int64_t id) -> Candidates { return {{id >= 1000 && id < 100000 ? letterA : chunkEnd, 1}}; };
    auto lfm = manager();
    lfm->startLiveTranscription();
    EXPECT_EQ(failure([&] { lfm->startLiveTranscription(); }), "A LFM3-Audio live transcription session is active; finish it first");
    EXPECT_EQ(failure([&] { lfm->transcribe(std::vector<float>(16000)); }),
              "A LFM3-Audio live transcription session is active; finish it first");
    // 95 frames: no chunk, nothing fed.
    EXPECT_EQ(lfm->appendLiveAudio(std::vector<float>(400 + 94 * 160, 0.01f)), "");
    EXPECT_TRUE(recorder->calls(0).empty());
    // Two more chunks' worth: frames 95 ... 191 complete chunks 0 and 1.
    EXPECT_EQ(lfm->appendLiveAudio(std::vector<float>(97 * 160, 0.01f)), "aa");
    EXPECT_EQ(lfm->liveTranscript(), "aa");
    const auto prompt = encode(livePrompt);
    // The end id that closes chunk 0 is not fed at once. It is held back and goes in ahead of the
    // rows of chunk 1, and the one closing chunk 1 is still pending here.
    EXPECT_EQ(fedIds(), join({prompt, liveRows(0), {letterA}, {chunkEnd}, liveRows(1), {letterA}}));

    // The flush adds no frame: the final chunk has no audio and feeds the pending end id.
    recorder->clear();
    // The pending end id is answered with another end id, so the transcript does not grow. The
    // call returns the text of the whole session.
    EXPECT_EQ(lfm->finishLiveTranscription(), "aa");
    EXPECT_EQ(fedIds(), Ids{chunkEnd});
    EXPECT_EQ(lfm->liveTranscript(), "");
    EXPECT_EQ(failure([&] { lfm->appendLiveAudio(std::vector<float>(10)); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");
    EXPECT_EQ(failure([&] { lfm->finishLiveTranscription(); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");

    lfm->startLiveTranscription();
    lfm->cancelLiveTranscription();
    EXPECT_EQ(failure([&] { lfm->appendLiveAudio(std::vector<float>(10)); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");
    // The script answers the newline row with an end id, so the text is empty; what matters is
    // that the call is no longer refused.
    EXPECT_EQ(lfm->transcribe(std::vector<float>(16000)).text, "");  // offline again after the cancel
}

TEST_F(LFM3AudioManagerTest, ChunksStopAtTheirLimitsAndTheContextIsRebuiltEveryThirtyOneChunks) {
    script = [](std::int64_t) -> Candidates { return {{letterA, 1}}; };  // text without end
    auto lfm = manager();
    lfm->startLiveTranscription();
    // One chunk's worth of frames, and the text is cut at 48 ids.
    EXPECT_EQ(lfm->appendLiveAudio(std::vector<float>(400 + 95 * 160, 0.01f)), std::string(48, 'a'));
    const auto prompt = encode(livePrompt);
    // The 48th letter is fed as well, although no further id is taken from this chunk.
    EXPECT_EQ(fedIds(), join({prompt, liveRows(0), Ids(48, letterA)}));
    // 31 more chunks; the 32nd of the session starts again from the live prompt.
    recorder->clear();
    lfm->appendLiveAudio(std::vector<float>(31 * 96 * 160, 0.01f));
    auto fed = fedIds();
    // Chunks count from 0, so the 32nd has rows 2984 to 2995 (1000 + 64 * 31 + r). The prompt
    // directly before them shows that the context was started afresh.
    const auto rebuilt = join({prompt, liveRows(31)});
    const auto at = std::search(fed.begin(), fed.end(), rebuilt.begin(), rebuilt.end());
    ASSERT_NE(at, fed.end());
    EXPECT_EQ(*(at - 1), letterA);  // no pending end id before it
    // Chunks 1 to 30 each open with the end id of the chunk before, even though that chunk stopped
    // at its limit. Chunk 31 opens with the prompt instead, which leaves 30.
    EXPECT_EQ(std::count(fed.begin(), fed.end(), chunkEnd), 30);
    // The rebuild drops context, not text: 32 chunks of 48 letters are still there.
    EXPECT_EQ(lfm->liveTranscript().size(), 32u * 48);

    // The final chunk appends up to 96 ids.
    EXPECT_EQ(lfm->finishLiveTranscription().size(), 32u * 48 + 96);
}

TEST_F(LFM3AudioManagerTest, FinishingSendsWhatIsLeftAsTheFinalChunk) {
    script = [](std::int64_t id) -> Candidates { return {{id >= 1000 ? letterA : endOfText, 1}}; };
    auto lfm = manager();
    // No audio at all: the flush gives one padded frame, one row, one final chunk.
    lfm->startLiveTranscription();
    EXPECT_EQ(lfm->finishLiveTranscription(), "a");
    // A single frame rounds up to one row, the first row of encoder call 0.
    EXPECT_EQ(fedIds(), join({encode(livePrompt), {1000}, {letterA}}));
    // 95 frames appended and one from the flush: exactly 96 frames in the final chunk.
    recorder->clear();
    lfm->startLiveTranscription();
    // One sample short of 96 frames, so the append completes no chunk and the flush pads the
    // missing frame.
    lfm->appendLiveAudio(std::vector<float>(400 + 95 * 160 - 1, 0.01f));
    EXPECT_TRUE(recorder->calls(0).empty());
    EXPECT_EQ(lfm->finishLiveTranscription(), "a");
    EXPECT_EQ(fedIds(), join({encode(livePrompt), liveRows(0), {letterA}}));
}

TEST_F(LFM3AudioManagerTest, ACancelDuringAnAppendInFlightWins) {
    std::promise<void> entered, proceed;
    auto proceeding = proceed.get_future().share();
    std::atomic<bool> blocked{false};
    script = [&](std::int64_t id) -> Candidates {
        // The exchange lets only the first audio row block, as a promise can be set just once.
        if (id >= 1000 && !blocked.exchange(true)) {
            entered.set_value();
            proceeding.wait();
        }
        return {{id >= 1000 ? letterA : chunkEnd, 1}};
    };
    auto lfm = manager();
    lfm->startLiveTranscription();
    std::string appended;
    std::jthread append([&] { appended = lfm->appendLiveAudio(std::vector<float>(400 + 95 * 160, 0.01f)); });
    entered.get_future().wait();
    // Called while the append is held inside a model call. Cancelling must not wait for that call,
    // or the test would hang, because proceed is set only afterwards.
    lfm->cancelLiveTranscription();
    proceed.set_value();
    append.join();
    // The append still returns the text it produced, even though its session is gone.
    EXPECT_EQ(appended, "a");
    // The append's copy did not bring the cancelled session back.
    EXPECT_EQ(lfm->liveTranscript(), "");
    EXPECT_EQ(failure([&] { lfm->appendLiveAudio(std::vector<float>(10)); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");
}

// Speech output with scripted models: frame k of the plan is "audio" (codebook c's code
// 100 c + k % 50 far above the rest, so that sampling always takes it) or "end" (code
// 2016 in codebook 0); in text mode the head answers the next id of a text plan.
class LFM3AudioSpeechTest : public LFM3AudioManagerTest {
protected:
    // Sets both scripts and rewinds their counters, so one test can run several plans. When a plan
    // runs out, its last entry repeats, which is how {true} describes audio without end.
    void plan(std::vector<bool> audioFrames, std::vector<std::int64_t> text) {
        frames_ = std::move(audioFrames);
        text_ = std::move(text);
        passes_ = 0;
        answers_ = 0;
        depthLogits = [this] {
            // The depth script is called three times per frame, so passes 0 to 2 belong to frame
            // 0. End frames count too, so an index in the plan can run ahead of the index among
            // the audio frames.
            const std::size_t frame = passes_++ / 3;
            const bool audio = frame >= frames_.size() ? frames_.back() : frames_[frame];
            std::vector<float> logits(24204, 0.0f);
            for (std::size_t c = 0; c < 12; ++c) {
                logits[c * 2017 + 2016] = -60;
                // For frame 2 and codebook 5 the peak is at code 502. The highest possible code is
                // 1100 + 49, well below the end code.
                logits[c * 2017 + 100 * c + frame % 50] = 60;
            }
            // 100 beats the peak of 60, so codebook 0 takes the end code.
            if (!audio) logits[2016] = 100;
            return logits;
        };
        script = [this](std::int64_t) -> Candidates {
            // Ignores the fed id; the answers come purely in the order of the plan.
            const std::size_t at = answers_++;
            return {{at < text_.size() ? text_[at] : text_.back(), 1}};
        };
    }

    // The codes each codec call was given, frame by frame, from their latents.
    std::vector<LFM3AudioFrame> decodedFrames() const {
        std::vector<LFM3AudioFrame> frames;
        for (const auto& call : speechRecorder->codecCalls) {
            for (std::size_t i = 0; i < call.frames; ++i) {
                LFM3AudioFrame frame{};
                for (std::size_t c = 0; c < 12; ++c) {
                    for (std::int32_t code = 0; code < 2016; ++code) {
                        const auto latents = LFM3AudioCodecWorker::latents(code);
                        bool same = true;
                        // A frame has 48 latents, 4 for each of 12 codebooks, so codebook c of
                        // frame i starts at 48 * i + 4 * c.
                        for (std::size_t d = 0; d < 4; ++d) same = same && std::abs(latents[d] - call.lat48[48 * i + 4 * c + d]) < 1e-3;
                        if (same) {
                            frame[c] = code;
                            break;
                        }
                    }
                }
                frames.push_back(frame);
            }
        }
        return frames;
    }

    std::vector<bool> frames_;
    std::vector<std::int64_t> text_;
    std::size_t passes_ = 0, answers_ = 0;
};

TEST_F(LFM3AudioSpeechTest, AnUtteranceStreamsItsFramesAndEndsOnTheEndToken) {
    plan({true, true, true, false}, {endOfText});
    auto lfm = manager(true);
    std::vector<float> streamed;
    int batches = 0;
    const auto callingThread = std::this_thread::get_id();
    bool otherThread = true;
    const testsupport::LogCapture log;
    const auto result = lfm->synthesize("Hi.", LFM3AudioVoice::female, "English", 1, 100, [&](const std::vector<float>& audio) {
        // Stays true only if no batch arrives on the calling thread.
        otherThread = otherThread && std::this_thread::get_id() != callingThread;
        streamed.insert(streamed.end(), audio.begin(), audio.end());
        ++batches;
    });
    EXPECT_EQ(result.frames, 3);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.samples.size(), 3u * 1920);
    // The batches, joined in order of arrival, are exactly the returned samples.
    EXPECT_EQ(streamed, result.samples);
    EXPECT_GE(batches, 2);  // the decoded frames, then the tail
    EXPECT_TRUE(otherThread);
    EXPECT_TRUE(result.firstAudioLatency.has_value());
    // 3 frames of 1920 samples at 24000 per second: 5760 / 24000 = 0.24.
    EXPECT_DOUBLE_EQ(result.duration(), 0.24);
    EXPECT_EQ(log.count("TTS 3 frames: LM "), 1u);
    const auto frames = decodedFrames();
    ASSERT_EQ(frames.size(), 3u);
    // Codebook 5 peaks at 500 + k, so this checks the frame order as well as the codes.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(frames[k][5], std::int32_t(500 + k)) << k;
    // The prompt asked for the voice and language, ending with the audio-start marker.
    const auto prompt = encode(LFM3AudioConfig::ttsPrompt("Hi.", "English", "female"));
    const auto fed = fedIds();
    EXPECT_EQ(Ids(fed.begin(), fed.begin() + std::ptrdiff_t(prompt.size())), prompt);
}

TEST_F(LFM3AudioSpeechTest, AnEndOfAudioFrameSwitchesToTextAndResumeAudioBack) {
    // The first end frame leads to resumeAudio and two more audio frames; the second leads to
    // endOfText, which finishes the utterance.
    plan({true, false, true, true, false}, {resumeAudio, endOfText});
    auto lfm = manager(true);
    const auto result = lfm->synthesize("Hi.", LFM3AudioVoice::male, "English", 1, 100);
    EXPECT_EQ(result.frames, 3);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.samples.size(), 3u * 1920);
    const auto fed = fedIds();
    EXPECT_EQ(std::count(fed.begin(), fed.end(), resumeAudio), 1);
    const auto frames = decodedFrames();
    ASSERT_EQ(frames.size(), 3u);
    // The second audio frame has index 2 in the plan, because the end frame took index 1.
    EXPECT_EQ(frames[1][0], 2);  // the frames of both stretches, in order
}

TEST_F(LFM3AudioSpeechTest, LimitsOfFramesAndTextTokensStopTheLoop) {
    struct Case {
        std::vector<bool> frames;
        std::vector<std::int64_t> text;
        int maxFrames;
        int expectedFrames;
    };
    // A limit of 0 still gives one frame. In the third case the end frame does not use up the
    // limit of 1, so the audio frame after it is still generated.
    const Case cases[] = {
        {{true}, {endOfText}, 5, 5},
        {{true}, {endOfText}, 0, 1},
        {{false, true}, {resumeAudio, endOfText}, 1, 1},
        {{false}, {letterA}, 100, 0},  // the 257th text token stops it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFrames);
        plan(c.frames, c.text);
        recorder->clear();
        auto lfm = manager(true);
        const auto result = lfm->synthesize("Hi.", LFM3AudioVoice::female, "English", 1, c.maxFrames);
        EXPECT_EQ(result.frames, c.expectedFrames);
        // Stopping at a limit is reported as unfinished, unlike reaching the end id.
        EXPECT_FALSE(result.finished);
        EXPECT_EQ(result.samples.size(), std::size_t(c.expectedFrames) * 1920);
        EXPECT_EQ(result.firstAudioLatency.has_value(), c.expectedFrames > 0);
        if (c.expectedFrames == 0) {
            const auto fed = fedIds();
            const auto promptLength = std::ptrdiff_t(encode(LFM3AudioConfig::ttsPrompt("Hi.", "English", "female")).size());
            // Skips the prompt, whose own text may contain the letter. 256 letters are fed back
            // and the next one ends the loop.
            EXPECT_EQ(std::count(fed.begin() + promptLength, fed.end(), letterA), 256);
        }
    }
}

TEST_F(LFM3AudioSpeechTest, AFixedSeedRepeatsTheCodes) {
    depthLogits = [] {
        std::vector<float> logits(24204, 0.0f);
        // Leaves the 2016 ordinary codes equally likely, so the seed decides, while the end code
        // is practically never drawn.
        for (std::size_t c = 0; c < 12; ++c) logits[c * 2017 + 2016] = -60;
        return logits;
    };
    auto lfm = manager(true);
    std::vector<std::vector<LFM3AudioFrame>> runs;
    for (std::uint64_t seed : {7u, 7u, 8u}) {
        // Each run must be decoded alone, and the recorder is shared between them.
        speechRecorder->codecCalls.clear();
        lfm->synthesize("Hi.", LFM3AudioVoice::female, "English", seed, 4);
        runs.push_back(decodedFrames());
    }
    // Also guards the comparison below, which two empty runs would pass.
    ASSERT_EQ(runs[0].size(), 4u);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

TEST_F(LFM3AudioSpeechTest, ACodecFailureIsThrownOnceGenerationHasEndedAndTheGateIsFree) {
    plan({true}, {endOfText});
    auto lfm = manager(true, 1);
    try {
        lfm->synthesize("Hi.", LFM3AudioVoice::female, "English", 1, 30);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "codec failed");
    }
    // Three passes for each of the 30 allowed frames: the codec error did not cut generation
    // short.
    EXPECT_EQ(passes_, 30u * 3);  // generation went on to its limit
    script = [](std::int64_t id) -> Candidates { return {{id == newline ? hello : endOfText, 1}}; };
    // Would not return if the failed synthesis still held the gate.
    EXPECT_EQ(lfm->transcribe(std::vector<float>(16000, 0.01f)).text, "hello");
}

TEST_F(LFM3AudioSpeechTest, SpeechIsRefusedWithoutItsModelsOrDuringALiveSession) {
    auto recognitionOnly = manager(false);
    EXPECT_FALSE(recognitionOnly->includesSpeech());
    EXPECT_EQ(failure([&] { recognitionOnly->synthesize("Hi.", LFM3AudioVoice::female, "English", 1, 1); }),
              "LFM3-Audio speech models are not loaded (load with includeSpeech: true)");
    auto speaking = manager(true);
    speaking->startLiveTranscription();
    EXPECT_EQ(failure([&] { speaking->synthesize("Hi.", LFM3AudioVoice::female, "English", 1, 1); }),
              "A LFM3-Audio live transcription session is active; finish it first");
    EXPECT_EQ(lfm3AudioVoiceFromRawValue("male"), LFM3AudioVoice::male);
    // The match is case-sensitive, and an unknown name gives no voice instead of a default.
    EXPECT_EQ(lfm3AudioVoiceFromRawValue("Male"), std::nullopt);
}

}  // namespace
}  // namespace sonavel
