// The token loop over the cache-external decoder, and token ids to text.

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/sentencepiece/sentencepiece-model.hpp"
#include "sonavel/asr/cohere/cohere-pipeline.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/shared/asr-constants.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Finite and within float16 range, since the masks may be built in that type.
constexpr float maskedValue = -10000.0f;
// Far beyond float16 range, which is fine because it is written only into the float copy of the
// scores.
constexpr float bannedScore = -1e9f;
constexpr int layers = CohereAsrConfig::numDecoderLayers;

// Stores value in every element from first on.
void fillFrom(MultiArray& array, std::size_t first, float value) {
    for (std::size_t i = first; i < array.count(); ++i) {
        // The typed pointers need a storage offset, while setValue takes the element index itself.
        const std::size_t at = array.offsetOf(i);
        switch (array.dataType()) {
            case MultiArrayDataType::float16: array.data<std::uint16_t>()[at] = platform::float16FromFloat(value); break;
            case MultiArrayDataType::float32: array.data<float>()[at] = value; break;
            default: array.setValue(i, value); break;
        }
    }
}

std::shared_ptr<MultiArray> scalarId(int value) {
    auto array = MultiArray::make({1, 1}, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Equal scores go to the lowest id, and an empty vector gives 0.
int argmax(const std::vector<float>& scores) {
    int best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[std::size_t(best)]) best = int(i);
    }
    return best;
}

// UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
void appendDecoded(std::string& text, const std::vector<std::uint8_t>& bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text += char(lead);
            ++i;
            continue;
        }
        // needed stays 0 for bytes that cannot start a sequence: stray continuation bytes, 0xC0,
        // 0xC1 and 0xF5 upwards. The narrower bounds for the second byte shut out overlong forms
        // (0xE0, 0xF0), surrogates (0xED) and values above U+10FFFF (0xF4).
        int needed = 0;
        std::uint8_t lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) needed = 1;
        else if (lead == 0xE0) needed = 2, lower = 0xA0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) needed = 2;
        else if (lead == 0xED) needed = 2, upper = 0x9F;
        else if (lead == 0xF0) needed = 3, lower = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) needed = 3;
        else if (lead == 0xF4) needed = 3, upper = 0x8F;
        std::size_t j = i + 1;
        bool complete = needed > 0;
        for (int k = 0; k < needed; ++k, ++j) {
            if (j >= bytes.size() || bytes[j] < lower || bytes[j] > upper) {
                complete = false;
                break;
            }
            // Only the first continuation byte has special bounds; later ones use the full range
            // again.
            lower = 0x80, upper = 0xBF;
        }
        if (complete) text.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        else text += replacement;
        // j stops on the byte that broke the sequence, so that byte is read again as a lead. E2 82
        // 41 becomes one replacement character followed by "A".
        i = std::max(j, i + 1);
    }
}

}  // namespace

// A static mask keeps the full cache length and masks the slots after step: at step 0 of 108,
// slots 1 to 107. Otherwise the mask grows by one slot per step and nothing in it is masked.
std::shared_ptr<MultiArray> CoherePipeline::buildSelfAttentionMask(int step, int length, bool useStatic, MultiArrayDataType dataType) {
    if (!useStatic) return MultiArray::make({1, 1, 1, std::size_t(step + 1)}, dataType);
    auto mask = MultiArray::make({1, 1, 1, std::size_t(length)}, dataType);
    fillFrom(*mask, std::size_t(std::clamp(step + 1, 0, length)), maskedValue);
    return mask;
}

// Hides the encoder frames that come from padding. With 126 valid frames of 438, positions 126 to
// 437 are masked; a negative count masks them all.
std::shared_ptr<MultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid, MultiArrayDataType dataType) {
    auto mask = MultiArray::make({1, 1, 1, std::size_t(encoderSeqLen)}, dataType);
    if (encoderValid < encoderSeqLen) fillFrom(*mask, std::size_t(std::max(0, encoderValid)), maskedValue);
    return mask;
}

void CoherePipeline::zeroFill(MultiArray& array) {
    switch (array.dataType()) {
        // Zero in these three types is all zero bits, so the whole storage can be cleared at once;
        // other types go element by element.
        case MultiArrayDataType::float16:
        case MultiArrayDataType::float32:
        case MultiArrayDataType::int32: std::memset(array.dataPointer(), 0, array.storageByteCount()); break;
        default: fillFrom(array, 0, 0.0f); break;
    }
}

// The penalty and the n-gram ban edit this copy, not the decoder's own output.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& logits) { return platform::readFloats(logits); }

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // The set makes an id count once however often it occurs. Ids outside the score range are
    // skipped.
    for (const int id : std::set<int>(history.begin(), history.end())) {
        if (id < 0 || std::size_t(id) >= scores.size()) continue;
        float& score = scores[std::size_t(id)];
        // Dividing a negative score would raise it, so the sign picks the operation. A penalty of
        // 1.2 turns 6 into 5 and -6 into -7.2.
        score = score >= 0 ? score / penalty : score * penalty;
    }
}

// Bans each id that would complete an n-gram already in history. For n = 3 and history 5 7 9 5 7,
// the key is 5 7; it also occurs at the start, followed by 9, so 9 is banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n) {
    // The key takes the last n - 1 ids, so history must hold at least that many.
    if (n < 1 || history.size() + 1 < std::size_t(n)) return;
    const auto ban = [&](int id) {
        if (id >= 0 && std::size_t(id) < scores.size()) scores[std::size_t(id)] = bannedScore;
    };
    if (n == 1) {
        for (const int id : history) ban(id);
        return;
    }
    const auto size = std::size_t(n);
    const std::span key = std::span(history).last(size - 1);
    // The bound leaves room for a following id, so the key never matches itself at the end of
    // history.
    for (std::size_t i = 0; i + size <= history.size(); ++i) {
        if (std::equal(key.begin(), key.end(), history.begin() + std::ptrdiff_t(i))) ban(history[i + size - 1]);
    }
}

std::string CoherePipeline::convertTokensToText(const std::vector<int>& tokens, const std::map<int, std::string>& vocabulary) {
    std::string text;
    // A character may be spread over several byte pieces, so bytes collect here and are decoded
    // together once an ordinary piece or the end arrives. Skipped ids do not interrupt the run.
    std::vector<std::uint8_t> bytes;
    const auto flush = [&] {
        appendDecoded(text, bytes);
        bytes.clear();
    };
    for (const int id : tokens) {
        // Drops ids 0 to 4, which include the end and start tokens; other control tokens are
        // caught below by their "<|" prefix.
        if (id >= 0 && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end() || piece->second.empty() || piece->second.starts_with("<|")) continue;
        if (const auto byte = platform::sentencePieceByteValue(piece->second)) {
            bytes.push_back(*byte);
            continue;
        }
        flush();
        text += piece->second;
    }
    flush();
    // Marks become spaces only after joining, so the space in front of the first word can be
    // trimmed off the whole text.
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, mark.size(), mark) == 0) {
            spaced += ' ';
            i += mark.size();
        } else {
            spaced += text[i++];
        }
    }
    return trimSpacesAndTabs(spaced);
}

// Greedy decoding, one token per prediction. The prompt goes through the same loop as the
// generated tokens, and the caches travel outside the model: each step's cache outputs are the
// next step's inputs.
CoherePipeline::DecodeOutput CoherePipeline::decodeCacheExternal(const std::shared_ptr<MultiArray>& encoderHidden, int encoderValidFrames,
                                                                 CohereAsrConfig::Language language, int maxNewTokens,
                                                                 float repetitionPenalty, int noRepeatNgram,
                                                                 const platform::Model& decoder, int cacheLength,
                                                                 MultiArrayDataType cacheDataType, bool useStaticSelfMask) const {
    const MultiArray::Shape cacheShape = {1, std::size_t(CohereAsrConfig::numDecoderHeads), std::size_t(cacheLength),
                                          std::size_t(CohereAsrConfig::headDim)};
    std::vector<std::shared_ptr<MultiArray>> keys, values;
    for (int i = 0; i < layers; ++i) {
        keys.push_back(MultiArray::make(cacheShape, cacheDataType));
        values.push_back(MultiArray::make(cacheShape, cacheDataType));
    }
    const int encoderSeqLen = encoderHidden->shape().size() >= 2 ? int(encoderHidden->shape()[1]) : 0;
    const auto crossMask = buildCrossAttentionMask(encoderSeqLen, encoderValidFrames, cacheDataType);
    const auto prompt = CohereAsrConfig::promptSequence(language);
    const int P = int(prompt.size());

    DecodeOutput output;
    // The step that feeds the last prompt token already yields the first new one, hence the - 1. A
    // prompt of 10 and 99 new tokens need 108 steps, just filling a cache of 108. With
    // maxNewTokens 0, only 9 prompt steps run and no token is stored.
    const int totalSteps = std::min(cacheLength, P + maxNewTokens - 1);
    if (totalSteps < 1) {
        output.capped = true;
        return output;
    }
    std::vector<int> history;
    int current = prompt[0];
    for (int step = 0;; ++step) {
        // Rebuilt for each step because the map is moved into the provider. Encoder states and
        // cross mask are the same objects throughout; step serves as both position and last
        // visible cache slot.
        platform::DictionaryFeatureProvider::Features inputs{
            {"input_id", scalarId(current)},
            {"position_id", scalarId(step)},
            {"encoder_hidden_states", encoderHidden},
            {"cross_attention_mask", crossMask},
            {"attention_mask", buildSelfAttentionMask(step, cacheLength, useStaticSelfMask, cacheDataType)},
        };
        for (int i = 0; i < layers; ++i) {
            inputs[fmt::format("k_cache_{}", i)] = keys[std::size_t(i)];
            inputs[fmt::format("v_cache_{}", i)] = values[std::size_t(i)];
        }
        const auto result = decoder.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
        const auto logits = result.featureValue("logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        auto scores = copyLogitsFloat32(*logits);
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const int choice = argmax(scores);
        history.push_back(current);
        // Predictions made while earlier prompt tokens are fed are ignored. The end token returns
        // at once, is not stored and leaves capped false.
        if (step >= P - 1) {
            if (choice == CohereAsrConfig::SpecialTokens::eosToken) return output;
            output.tokens.push_back(choice);
        }
        for (int i = 0; i < layers; ++i) {
            auto key = result.featureValue(fmt::format("k_cache_{}_out", i));
            auto value = result.featureValue(fmt::format("v_cache_{}_out", i));
            if (!key || !value) throw CohereAsrError::decodingFailed(fmt::format("Missing updated cache for layer {}", i));
            // Only the pointers change hands here; no cache contents are copied.
            keys[std::size_t(i)] = std::move(key);
            values[std::size_t(i)] = std::move(value);
        }
        // The choice made in this step has been stored, but there is no step left to feed it.
        if (step + 1 == totalSteps) {
            output.capped = true;
            return output;
        }
        // Prompt tokens are forced in order; after the last one, the decoder's own choice is fed
        // back.
        current = step + 1 < P ? prompt[std::size_t(step + 1)] : choice;
    }
}

}  // namespace sonavel
