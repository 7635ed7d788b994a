#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using testing::ScriptedToken;
using V = AsrModelVersion;

constexpr int frameSamples = 1280;

// A small BPE model trained with Debian's spm_train: its vocabulary, and the ids of a
// paragraph encoded with spm_encode.
struct TrainedPieces {
    TokenVocabulary vocabulary;
    std::vector<int> paragraph;
};

TrainedPieces trainedPieces(const std::filesystem::path& folder) {
    std::string corpus;
    for (int i = 0; i < 40; ++i) {
        corpus += "The cat saw the dog. Hello, hello! Don't stop: well-known readers read; ";
        corpus += "Going going gone? the thing things thinking it's rock-solid\n";
    }
    testsupport::writeFile(folder / "corpus.txt", corpus);
    testsupport::runTool({"spm_train", "--input=" + (folder / "corpus.txt").string(), "--model_prefix=" + (folder / "pieces").string(),
                          "--vocab_size=70", "--model_type=bpe", "--hard_vocab_limit=false", "--character_coverage=1.0",
                          "--minloglevel=2"});
    testsupport::runTool({"spm_export_vocab", "--model=" + (folder / "pieces.model").string(),
                          "--output=" + (folder / "pieces.vocab").string()});
    TrainedPieces trained;
    std::istringstream lines(testsupport::readFile(folder / "pieces.vocab"));
    std::string line;
    for (int id = 0; std::getline(lines, line); ++id) trained.vocabulary[id] = line.substr(0, line.find('\t'));
    testsupport::writeFile(folder / "paragraph.txt",
                           "The readers saw things, thinking: hello! Don't stop the well-known dog going gone; "
                           "it's rock-solid thinking, the cat read things. Going, going, gone! Hello, the readers "
                           "read well-known things; don't stop thinking: the dog saw the cat going, gone.\n");
    testsupport::runTool({"spm_encode", "--model=" + (folder / "pieces.model").string(), "--output_format=id",
                          "--input=" + (folder / "paragraph.txt").string(), "--output=" + (folder / "ids.txt").string()});
    std::istringstream ids(testsupport::readFile(folder / "ids.txt"));
    for (int id; ids >> id;) trained.paragraph.push_back(id);
    return trained;
}

// Names the first place where the accepted tokens part from the script.
void expectSameTokens(const std::vector<int>& ids, const std::vector<int>& frames, const std::vector<int>& scriptIds,
                      const std::vector<int>& scriptFrames, const TokenVocabulary& vocabulary) {
    EXPECT_EQ(ids, scriptIds);
    EXPECT_EQ(frames, scriptFrames);
    for (std::size_t i = 0; i < std::max(ids.size(), scriptIds.size()); ++i) {
        const auto describe = [&](const std::vector<int>& tokens, const std::vector<int>& at) {
            return i < tokens.size() ? vocabulary.at(tokens[i]) + "@" + std::to_string(at[i]) : std::string("(none)");
        };
        if (i < ids.size() && i < scriptIds.size() && ids[i] == scriptIds[i] && frames[i] == scriptFrames[i]) continue;
        std::string got, want;
        for (std::size_t k = i >= 6 ? i - 6 : 0; k < i + 6; ++k) {
            const auto saved = i;
            i = k;
            got += describe(ids, frames) + " ";
            want += describe(scriptIds, scriptFrames) + " ";
            i = saved;
        }
        ADD_FAILURE() << "first difference at " << i << ": " << got << "\n  instead of " << want;
        return;
    }
}

// A script of tokens laid on frames: pieces of one word two frames apart, words four.
struct Script {
    std::vector<int> ids;
    std::vector<int> frames;
    std::vector<float> audio;
};

Script layOut(const std::vector<int>& ids, const TokenVocabulary& vocabulary, int firstFrame = 3) {
    Script script;
    int frame = firstFrame;
    for (const int id : ids) {
        const bool wordStart = vocabulary.at(id).starts_with("\u2581");
        if (!script.ids.empty()) frame += wordStart ? 4 : 2;
        script.ids.push_back(id);
        script.frames.push_back(frame);
    }
    std::vector<std::optional<ScriptedToken>> frames(std::size_t(frame + 8));
    for (std::size_t i = 0; i < script.ids.size(); ++i) frames[std::size_t(script.frames[i])] = ScriptedToken{script.ids[i], 0.9f, 1};
    script.audio = testing::scriptedAudio(frames);
    return script;
}

class TranscribeChunkTest : public ::testing::Test {
protected:
    std::unique_ptr<AsrManager> recogniser(V version, const TokenVocabulary& vocabulary) {
        auto models = testing::scriptedModelSet(registry, {.version = version, .fixedWindow = true});
        models.vocabulary = vocabulary;
        return std::make_unique<AsrManager>(ASRConfig{}, models);
    }

    // What a sliding-window caller does: windows of windowFrames every hopFrames, each
    // decoded against the tokens accepted so far, whose tail it may withdraw.
    struct Accepted {
        std::vector<int> ids;
        std::vector<int> frames;
    };
    static Accepted slide(AsrManager& recogniser, const std::vector<float>& audio, int windowFrames, int hopFrames,
                          bool publishStableTokens) {
        Accepted accepted;
        TdtDecoderState state(2);
        std::size_t windowTokenStart = 0;
        for (std::size_t start = 0;; start += std::size_t(hopFrames * frameSamples)) {
            const std::size_t end = std::min(audio.size(), start + std::size_t(windowFrames * frameSamples));
            const bool last = end == audio.size();
            const int offset = int(start / frameSamples);
            const std::size_t floor = publishStableTokens ? recogniser.stableStreamingTokenCount(accepted.ids, accepted.frames) : 0;
            const auto chunk = recogniser.transcribeChunk(std::span(audio).subspan(start, end - start), state, accepted.ids,
                                                          accepted.frames, offset, last, std::nullopt, floor, windowTokenStart);
            EXPECT_LE(std::size_t(chunk.droppedPreviousTokens), accepted.ids.size() - std::min(floor, accepted.ids.size()));
            accepted.ids.resize(accepted.ids.size() - std::size_t(chunk.droppedPreviousTokens));
            accepted.frames.resize(accepted.ids.size());
            windowTokenStart = accepted.ids.size();
            EXPECT_EQ(chunk.tokens.size(), chunk.timestamps.size());
            EXPECT_EQ(chunk.tokens.size(), chunk.confidences.size());
            for (std::size_t i = 0; i < chunk.tokens.size(); ++i) {
                accepted.ids.push_back(chunk.tokens[i]);
                accepted.frames.push_back(chunk.timestamps[i] + offset);
            }
            if (last) return accepted;
        }
    }

    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

TEST_F(TranscribeChunkTest, SlidingWindowsOfWordPiecesRebuildTheScript) {
    const auto trained = trainedPieces(folder.path());
    const auto script = layOut(trained.paragraph, trained.vocabulary);
    ASSERT_GT(script.frames.back(), 300);
    const auto manager = recogniser(V::v3, trained.vocabulary);
    // Windows of 4 s every 2.4 s, and of 3 s every 2 s: the seams fall inside words and
    // between them.
    for (const auto& [window, hop] : {std::pair{50, 30}, std::pair{38, 25}, std::pair{40, 33}}) {
        for (const bool publish : {false, true}) {
            SCOPED_TRACE(::testing::Message() << window << "/" << hop << " publishing " << publish);
            const auto accepted = slide(*manager, script.audio, window, hop, publish);
            expectSameTokens(accepted.ids, accepted.frames, script.ids, script.frames, trained.vocabulary);
        }
    }
}

TEST_F(TranscribeChunkTest, JapaneseWindowsRebuildTheScript) {
    // A vocabulary without word marks, as the Japanese model's is.
    TokenVocabulary vocabulary;
    const std::vector<std::string> kana = {"あ", "い", "う", "え", "お", "か", "き", "く", "け", "こ", "さ", "し", "す"};
    for (std::size_t i = 0; i < kana.size(); ++i) vocabulary[int(i) + 1] = kana[i];
    std::vector<int> ids;
    for (int i = 0; i < 90; ++i) ids.push_back(1 + (i * 5) % int(kana.size()));
    const auto script = layOut(ids, vocabulary);
    const auto manager = recogniser(V::tdtJa, vocabulary);
    for (const auto& [window, hop] : {std::pair{50, 30}, std::pair{38, 25}}) {
        for (const bool publish : {false, true}) {
            SCOPED_TRACE(::testing::Message() << window << "/" << hop << " publishing " << publish);
            const auto accepted = slide(*manager, script.audio, window, hop, publish);
            expectSameTokens(accepted.ids, accepted.frames, script.ids, script.frames, vocabulary);
        }
    }
}

TEST_F(TranscribeChunkTest, WhenTheDecoderRestarts) {
    TokenVocabulary vocabulary;
    for (int id = 1; id < 40; ++id) vocabulary[id] = (id % 3 == 0 ? "" : "\u2581") + std::string("p") + std::to_string(id);
    std::vector<int> ids;
    for (int id = 1; id < 40; ++id) ids.push_back(id);
    const auto script = layOut(ids, vocabulary);
    const auto manager = recogniser(V::v3, vocabulary);
    const auto window = std::span(script.audio).subspan(0, 60 * frameSamples);
    const auto scriptUpTo = [&](int frame) {
        std::vector<int> tokens;
        for (std::size_t i = 0; i < ids.size() && script.frames[i] < frame; ++i) tokens.push_back(ids[i]);
        return tokens;
    };

    // The first window of a stream (nothing accepted, not the last) continues the caller's
    // state and decodes everything, as does a window without accepted frames.
    // (The scripted prediction network adds one to its state on every run; a state with a
    // last token carries on, a fresh one starts from zeros.)
    TdtDecoderState state(2);
    state.lastToken = 77;
    state.hiddenState->setValue(0, 1000.0);
    auto first = manager->transcribeChunk(window, state, {}, std::nullopt, 0, false);
    // Not the last window: the decoder may leave the last frames to the next one.
    const auto upTo60 = scriptUpTo(60);
    ASSERT_GE(first.tokens.size(), scriptUpTo(55).size());
    EXPECT_TRUE(std::equal(first.tokens.begin(), first.tokens.end(), upTo60.begin(), upTo60.begin() + std::ptrdiff_t(first.tokens.size())));
    EXPECT_EQ(first.droppedPreviousTokens, 0);
    EXPECT_GT(first.encoderSequenceLength, 0);
    EXPECT_GT(state.hiddenState->value(0), 1000.0);

    // Without frames the overlap goes by ids alone: the accepted tail is not repeated.
    const std::vector<int> accepted = scriptUpTo(30);
    TdtDecoderState fresh(2);
    auto untimed = manager->transcribeChunk(window, fresh, accepted, std::nullopt, 0, true);
    std::vector<int> expected(upTo60.begin() + std::ptrdiff_t(accepted.size()), upTo60.end());
    EXPECT_EQ(untimed.tokens, expected);
    EXPECT_EQ(untimed.droppedPreviousTokens, 0);

    // A stable floor at the accepted count leaves no cut index: the decoder restarts 5
    // frames before the last accepted frame, emitting nothing earlier.
    std::vector<int> acceptedFrames(script.frames.begin(), script.frames.begin() + std::ptrdiff_t(accepted.size()));
    TdtDecoderState restarted(2);
    restarted.lastToken = 5;
    restarted.hiddenState->setValue(0, 1000.0);
    auto floored = manager->transcribeChunk(window, restarted, accepted, acceptedFrames, 0, true, std::nullopt, accepted.size());
    EXPECT_EQ(floored.tokens, expected);
    EXPECT_EQ(floored.droppedPreviousTokens, 0);
    EXPECT_LT(restarted.hiddenState->value(0), 1000.0);
    for (const int frame : floored.timestamps) EXPECT_GT(frame, acceptedFrames.back());

    // With frames and no floor the trailing word is decoded again and reconciled.
    TdtDecoderState again(2);
    auto reconciled = manager->transcribeChunk(window, again, accepted, acceptedFrames, 0, true);
    EXPECT_EQ(reconciled.tokens, expected);
    EXPECT_EQ(reconciled.droppedPreviousTokens, 0);
}

}  // namespace
}  // namespace sonavel
