/*
 * Tests how text, speaker reference and emotion become the id sequence for the prefill model, and
 * how drawn tokens turn back into speech codes. A small tokenizer file is written for each case,
 * with the bytes as vocabulary, so expected prompts can be spelled as characters between special
 * ids. The tests also fix the order in which bad input is noticed: first the emotion's name, then
 * its token, then the first speech token. The last one covers the JSON form in which references
 * are stored.
 */
#include "sonavel/tts/neutts/neutts-prompt.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/tts/neutts/neutts-bpe-tokenizer.hpp"
#include "support/support.hpp"
#include "sonavel/tts/shared/byte-level-bpe-oracle.hpp"

namespace sonavel {
namespace {

using NeuTtsPrompt::PromptError;
using NeuTtsPrompt::SpeakerReference;
using PromptIds = std::vector<std::int32_t>;

// These ids repeat the ones written into the JSON of neuTtsPromptTokenizer and must change
// together with them.
constexpr std::int32_t promptFrameStart = 500, promptFrameEnd = 501, promptGenerationStart = 502, promptGenerationEnd = 503;
constexpr std::int32_t promptHappyId = 504, promptSpeechZero = 600;

// A tokenizer without merges, so that text ids are the bytes; the special tokens are added
// tokens, "<|SAD|>" is left out and "<|speech_0|>" also has a different vocabulary id.
NeuTtsBpeTokenizer neuTtsPromptTokenizer(const testsupport::TemporaryFolder& folder, bool withSpeechZero = true) {
    std::string added = R"([{"content": "<|TEXT_PROMPT_START|>", "id": 500}, {"content": "<|TEXT_PROMPT_END|>", "id": 501},
        {"content": "<|SPEECH_GENERATION_START|>", "id": 502}, {"content": "<|SPEECH_GENERATION_END|>", "id": 503},
        {"content": "<|HAPPY|>", "id": 504})";
    if (withSpeechZero) added += R"(, {"content": "<|speech_0|>", "id": 600})";
    added += "]";
    // The vocabulary entry comes and goes with the added token. If it stayed, a lookup that falls
    // back on the vocabulary would find 9 and the missing-token cases would not fail.
    const auto extra = withSpeechZero ? std::vector<std::pair<std::string, std::int32_t>>{{"<|speech_0|>", 9}}
                                      : std::vector<std::pair<std::string, std::int32_t>>{};
    const std::string json = R"({"model": {"vocab": {)" + bpe_oracle::byteVocabularyMembers({}, extra) +
                             R"(}, "merges": []}, "added_tokens": )" + added + "}";
    testsupport::writeFile(folder / "tokenizer.json", json);
    return NeuTtsBpeTokenizer(folder / "tokenizer.json");
}

TEST(NeuTtsPromptTest, FramesTheTextsAndAppendsTheReferenceSpeech) {
    testsupport::TemporaryFolder folder;
    const auto tokenizer = neuTtsPromptTokenizer(folder);
    // The lowest code, an ordinary one and the highest. A code becomes the id of the first speech
    // token plus the code, so 7 gives 607 and 65535 gives 66135.
    const SpeakerReference reference{{0, 7, 65535}, "ab"};
    struct Case {
        std::string text;
        std::string emotion;
        SpeakerReference reference;
        PromptIds expected;
    };
    const std::vector<Case> cases{
        {"c", "neutral", reference, {promptFrameStart, 'a', 'b', ' ', 'c', promptFrameEnd, promptGenerationStart, 600, 607, 600 + 65535}},
        // The emotion token stands between the two texts, each encoded alone.
        {"c", "happy", reference, {promptFrameStart, 'a', 'b', promptHappyId, 'c', promptFrameEnd, promptGenerationStart, 600, 607, 600 + 65535}},
        // One space joins them even when both are empty; no codes end the prompt at the generation start.
        {"", "neutral", {{}, ""}, {promptFrameStart, ' ', promptFrameEnd, promptGenerationStart}},
        // Curly quotes become straight and compatibility forms compose: the ligature is f and i.
        {"\u201c\ufb01\u2019", "neutral", {{}, "\u2018x"}, {promptFrameStart, '\'', 'x', ' ', '"', 'f', 'i', '\'', promptFrameEnd, promptGenerationStart}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + c.emotion);
        // The order is frame start, reference text, joint, text, frame end, generation start,
        // codes. The joint is a space for neutral and the emotion's token otherwise, never both.
        EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, c.text, c.reference, c.emotion), c.expected);
    }
    // The added token's id wins over the vocabulary's.
    EXPECT_EQ(NeuTtsPrompt::special(tokenizer, "<|speech_0|>"), promptSpeechZero);
    EXPECT_EQ(NeuTtsPrompt::special(tokenizer, "<|SPEECH_GENERATION_END|>"), promptGenerationEnd);
}

TEST(NeuTtsPromptTest, TheWindowTakes768Ids) {
    testsupport::TemporaryFolder folder;
    const auto tokenizer = neuTtsPromptTokenizer(folder);
    // Six ids of frame and text ("a b"), then the codes.
    SpeakerReference reference{std::vector<std::int32_t>(762, 3), "a"};
    // The six are frame start, 'a', space, 'b', frame end and generation start; with 762 codes the
    // window is exactly full, which is still accepted.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "b", reference, "neutral").size(), 768u);
    // One more code makes 769. The ids are counted with the codes included, so a long reference
    // uses up room for the text.
    reference.codes.push_back(3);
    try {
        NeuTtsPrompt::buildIds(tokenizer, "b", reference, "neutral");
        FAIL() << "built";
    } catch (const PromptError& error) {
        EXPECT_EQ(error.errorCase(), PromptError::Case::promptTooLong);
        EXPECT_EQ(error.description(), "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
    }
}

TEST(NeuTtsPromptTest, LookupsFailInTheirOrder) {
    // Each kind of tokenizer needs its own folder, because the helper writes to the same file name
    // every time.
    testsupport::TemporaryFolder withSpeech, withoutSpeech, none;
    struct Case {
        const NeuTtsBpeTokenizer tokenizer;
        std::string emotion;
        PromptError::Case errorCase;
        std::string message;
    };
    // An empty vocabulary and no added tokens: whichever special token is asked for first is the
    // one named in the error.
    testsupport::writeFile(none / "tokenizer.json", R"({"model": {"vocab": {}, "merges": []}})");
    // A plain array builds its elements in place, whereas a vector filled from a braced list would
    // have to copy every tokenizer.
    Case cases[] = {
        {neuTtsPromptTokenizer(withSpeech), "Happy", PromptError::Case::unknownEmotion,
         "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised"},
        // The emotion is checked before any special token is looked up.
        {NeuTtsBpeTokenizer(none / "tokenizer.json"), "calm", PromptError::Case::unknownEmotion,
         "Unknown emotion 'calm'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised"},
        {neuTtsPromptTokenizer(withSpeech), "sad", PromptError::Case::missingSpecialToken,
         "Special token <|SAD|> missing from tokenizer vocabulary"},
        // After the emotion token was found.
        {neuTtsPromptTokenizer(withoutSpeech, false), "happy", PromptError::Case::missingSpecialToken,
         "Special token <|speech_0|> missing from tokenizer vocabulary"},
        {NeuTtsBpeTokenizer(none / "tokenizer.json"), "neutral", PromptError::Case::missingSpecialToken,
         "Special token <|speech_0|> missing from tokenizer vocabulary"},
    };
    // The rows narrow down the order. "Happy" fails because names are matched with their case.
    // "neutral" with the empty tokenizer names the first speech token, so neutral asks for no
    // emotion token and the frame tokens are looked up later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            NeuTtsPrompt::buildIds(c.tokenizer, "text", {{1}, "ref"}, c.emotion);
            FAIL() << "built";
        } catch (const PromptError& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase);
            EXPECT_EQ(error.description(), c.message);
        }
    }
    // The names are listed in the order of the speaker table, which is also the order in which
    // references are fetched.
    EXPECT_EQ(PromptError::unknownSpeaker("zed").description(), "Unknown speaker 'zed'. Available: alba, bram, cleo, dorian");
}

// Extraction keeps ids from the first speech token up to 65535 above it and subtracts the base.
// Here 600 gives 0, 66135 gives 65535 and 612 gives 12, while 599, 66136 and the end token 503 are
// dropped without an error.
TEST(NeuTtsPromptTest, OnlySpeechTokensBecomeCodes) {
    testsupport::TemporaryFolder folder;
    const auto tokenizer = neuTtsPromptTokenizer(folder);
    EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {}), PromptIds{});
    EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {promptSpeechZero - 1, promptSpeechZero, promptSpeechZero + 65535, promptSpeechZero + 65536,
                                                     promptGenerationEnd, promptSpeechZero + 12}),
              (PromptIds{0, 65535, 12}));
    testsupport::TemporaryFolder other;
    // The base is needed before any id can be judged, so the call throws even though 1 could not
    // be a speech token. The second folder keeps the first tokenizer's file as it is.
    EXPECT_THROW(NeuTtsPrompt::extractCodes(neuTtsPromptTokenizer(other, false), {1}), PromptError);
}

TEST(NeuTtsPromptTest, SpeakerReferencesReadAndWriteTheirTwoMembers) {
    const SpeakerReference reference{{5, 0, 65535}, "Hello \"there\""};
    // The quotes in the text check that writing escapes what reading has to restore.
    EXPECT_EQ(SpeakerReference::fromJson(reference.toJson()), reference);
    // Members may come in any order, and unknown ones are ignored.
    EXPECT_EQ(SpeakerReference::fromJson(R"({"text": "t", "codes": [1, 2], "speaker": "x"})"), (SpeakerReference{{1, 2}, "t"}));
    // A missing member, a fractional code, a wrong type, a top level that is no object and a
    // cut-off document all raise the same error type, so a caller needs only one handler.
    for (const char* json : {R"({"codes": [1]})", R"({"text": "t"})", R"({"codes": [1.5], "text": "t"})",
                             R"({"codes": "1", "text": "t"})", R"({"codes": [], "text": 3})", "[]", "{"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(SpeakerReference::fromJson(json), platform::JsonError);
    }
}

}  // namespace
}  // namespace sonavel
