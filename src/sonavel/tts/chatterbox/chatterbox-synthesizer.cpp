/*
 * Turns text into samples in three stages: a language model generates speech tokens, a flow model
 * makes mel frames of them, and a vocoder makes samples of those. Token generation encodes the
 * text, runs one prefill over voice, text and start rows, seeds a fresh decoder state from it, and
 * then samples and decodes one token at a time. Everything runs in pairs of guidance rows, the
 * first with the text and the second without it. One random generator passes through all stages in
 * order, so their sequence is part of what a seed reproduces.
 */
#include "sonavel/tts/chatterbox/chatterbox-synthesizer.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/time/elapsed.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/chatterbox/chatterbox-alignment-analyzer.hpp"
#include "sonavel/tts/chatterbox/chatterbox-audio-stage.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/chatterbox/chatterbox-ml-support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

using platform::secondsSince;

std::size_t sizeOf(std::int64_t value) { return static_cast<std::size_t>(value); }

std::shared_ptr<MultiArray> requiredOutput(const platform::FeatureProvider& outputs, std::string_view name, std::string_view missing) {
    auto value = outputs.featureValue(name);
    if (!value) throw ChatterboxError::processingFailed(std::string(missing));
    return value;
}

// An output read whole, refused when shorter than its contract.
std::vector<float> readAtLeast(const MultiArray& array, std::string_view name, std::size_t needed) {
    std::vector<float> values = ChatterboxMLSupport::floatBuffer(array);
    // Only a shortage is refused; callers index up to needed and ignore what lies beyond.
    if (values.size() < needed) throw ChatterboxError::processingFailed(fmt::format("{} holds {} values, {} needed", name, values.size(), needed));
    return values;
}

}  // namespace

// Lays out both guidance rows as voice conditioning, text, then the start-of-speech row twice.
// With 34 conditioning rows and 10 text ids that fills 46 positions. Nothing is bounds-checked
// here: the caller must have made sure that the total fits the prefill window.
std::shared_ptr<MultiArray> ChatterboxSynthesizer::buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const {
    const ChatterboxDimensions& dims = models_->dimensions;
    const ChatterboxTables& tables = *models_->tables;
    const auto& condEmb = models_->voice->condEmb;
    const std::size_t hidden = sizeOf(dims.hiddenSize);
    auto embeds = MultiArray::make({2, sizeOf(dims.prefillLength), hidden}, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    float* data = embeds->data<float>();

    std::vector<float> bos(hidden, 0.0f);
    // Where a speech table is narrower than the hidden size, the remaining columns stay zero.
    const std::size_t bosWidth = std::min({hidden, sizeOf(tables.speechEmb.cols), sizeOf(tables.speechPos.cols)});
    for (std::size_t j = 0; j < bosWidth; ++j) bos[j] = tables.speechEmb.row(dims.startSpeechToken())[j] + tables.speechPos.row(0)[j];

    for (std::size_t row = 0; row < 2; ++row) {
        // The second guidance row starts a whole prefill window later, not where the first one's
        // content ends.
        float* out = data + row * sizeOf(dims.prefillLength) * hidden;
        // Advances by the number of conditioning values, so these must be exactly hidden columns
        // wide for the text to start on a row boundary.
        out = std::copy(condEmb.values.begin(), condEmb.values.end(), out);
        for (std::size_t k = 0; k < textIds.size(); ++k, out += hidden) {
            const float* position = tables.textPos.row(static_cast<std::int64_t>(k));
            const float* text = tables.textEmb.row(textIds[k]);
            // The second row keeps the position but drops the text embedding; that difference is
            // what guidance later amplifies.
            for (std::size_t j = 0; j < hidden; ++j) out[j] = row == 0 ? text[j] + position[j] : position[j];
        }
        out = std::copy(bos.begin(), bos.end(), out);
        std::copy(bos.begin(), bos.end(), out);
    }
    return embeds;
}

// Averages three blocks of two rows, each row maxContext wide, and keeps the first contextLen
// positions. With a context of 1024, row 1 at position 5 is the mean of values 1029, 3077 and
// 5125. contextLen must not exceed the context, or the reads run into the next row.
std::vector<std::vector<float>> ChatterboxSynthesizer::prefillAlignRows(const MultiArray& alignAttn, std::int64_t contextLen) const {
    const std::size_t context = sizeOf(models_->dimensions.maxContext);
    const std::vector<float> values = readAtLeast(alignAttn, "align_attn", 3 * 2 * context);
    std::vector<std::vector<float>> rows(2, std::vector<float>(sizeOf(contextLen)));
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t i = 0; i < sizeOf(contextLen); ++i)
            rows[r][i] = (0.0f + values[r * context + i] + values[2 * context + r * context + i] + values[4 * context + r * context + i]) / 3.0f;
    return rows;
}

// The same average for a single decode step, whose three rows follow each other directly. The
// caller must have checked that 3 * maxContext values are there.
std::vector<float> ChatterboxSynthesizer::decodeAlignRow(const std::vector<float>& alignAttn, std::int64_t contextLen) const {
    const std::size_t context = sizeOf(models_->dimensions.maxContext);
    std::vector<float> row(sizeOf(contextLen));
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = (alignAttn[i] + alignAttn[context + i] + alignAttn[2 * context + i]) / 3.0f;
    return row;
}

void ChatterboxSynthesizer::fillStepEmbeds(MultiArray& stepEmbeds, std::int64_t token, std::int64_t step) const {
    const ChatterboxTables& tables = *models_->tables;
    const std::size_t hidden = sizeOf(models_->dimensions.hiddenSize);
    const std::size_t width = std::min({hidden, sizeOf(tables.speechEmb.cols), sizeOf(tables.speechPos.cols)});
    float* data = stepEmbeds.data<float>();
    const float* speech = tables.speechEmb.row(token);
    // Speech position 0 belongs to the start token of the prefill, so the token sampled at step 0
    // takes position 1.
    const float* position = tables.speechPos.row(step + 1);
    // Both guidance rows get the same values, since they differ only in the text already held in
    // the decoder state.
    for (std::size_t i = 0; i < width; ++i) data[i] = data[hidden + i] = speech[i] + position[i];
}

std::int64_t ChatterboxSynthesizer::sample(std::span<float> logits, const std::vector<std::int64_t>& generated,
                                           const ChatterboxSamplingSettings& settings, SplitMix64& rng) {
    return sampleChatterbox(logits, generated, settings.temperature, settings.repetitionPenalty, settings.minP, settings.topP, rng);
}

ChatterboxSynthesizer::Tokens ChatterboxSynthesizer::generateTokens(std::string_view text, std::string_view language,
                                                                     const ChatterboxSamplingSettings& settings, SplitMix64& rng) const {
    const ChatterboxDimensions& dims = models_->dimensions;
    const ChatterboxTables::Voice& voice = *models_->voice;

    // Lowercased before the test, so "EN" is accepted, and an error carries the lowercase code.
    const std::string lang = platform::lowercased(language);
    if (!ChatterboxConstants::isSupportedLanguage(lang)) throw ChatterboxError::unsupportedLanguage(lang);
    std::vector<std::int64_t> ids = models_->tokenizer->encode(ChatterboxTokenizer::puncNorm(text), lang);
    // The start and stop ids are added before counting, so they use up text budget and appear in
    // the count an error reports.
    ids.insert(ids.begin(), dims.startTextToken);
    ids.push_back(dims.stopTextToken);
    const std::int64_t conditioning = voice.condEmb.rows;
    const auto textCount = static_cast<std::int64_t>(ids.size());
    // The 2 stands for the two start-of-speech rows. With 34 conditioning rows and a window of
    // 256, at most 220 ids fit, start and stop included.
    const std::int64_t h = conditioning + textCount + 2;
    if (h > dims.prefillLength) throw ChatterboxError::textTooLong(textCount, dims.prefillLength - conditioning - 2);

    Tokens result;
    auto inputLen = MultiArray::make({1}, MultiArrayDataType::int32);
    // Tells the model how many positions of the fixed-size window are filled.
    inputLen->data<std::int32_t>()[0] = static_cast<std::int32_t>(h);
    const auto prefillInputs = platform::DictionaryFeatureProvider({{"inputs_embeds", buildPrefillEmbeds(ids)}, {"input_len", inputLen}});
    const auto prefillStart = Clock::now();
    const auto prefillOutputs = models_->prefill.prediction(prefillInputs);
    const char* prefillMissing = "prefill outputs missing";
    const auto prefillLogits = requiredOutput(prefillOutputs, "logits", prefillMissing);
    const auto prefillAlign = requiredOutput(prefillOutputs, "align_attn", prefillMissing);
    const auto kvK = requiredOutput(prefillOutputs, "kv_k", prefillMissing);
    const auto kvV = requiredOutput(prefillOutputs, "kv_v", prefillMissing);
    result.prefillSeconds = secondsSince(prefillStart);

    const auto state = models_->decode.makeState();
    // Must come before the first decode step, which continues from the prefill's keys and values.
    // Its time falls between the two measurements and is in neither.
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, dims.layerCount, dims.layerElements());
    const auto decodeStart = Clock::now();
    // The text occupies the positions from conditioning up to, but not including, conditioning +
    // textCount.
    ChatterboxAlignmentAnalyzer analyzer(conditioning, conditioning + textCount, dims.stopSpeechToken());

    const std::size_t vocabulary = sizeOf(dims.outputVocabSize);
    auto stepEmbeds = MultiArray::make({2, 1, sizeOf(dims.hiddenSize)}, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    auto curLen = MultiArray::make({1}, MultiArrayDataType::int32);
    // Built once: the loop rewrites stepEmbeds and curLen in place, and each prediction reads
    // their new contents through this provider.
    const platform::DictionaryFeatureProvider stepInputs({{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}});
    // Keeps every step inside the decoder's context. With h = 100 the limit is min(923, 1000) =
    // 923 tokens, and the last position written to cur_len is 1021.
    const std::int64_t maxSteps = std::min(dims.maxContext - 1 - h, dims.maxNewTokens);

    std::vector<float> logits = readAtLeast(*prefillLogits, "logits", 2 * vocabulary);
    std::vector<std::vector<float>> rows = prefillAlignRows(*prefillAlign, h);
    std::vector<float> mixed(vocabulary);
    // Starting with the start token gives the analyzer a previous token on the first pass.
    std::vector<std::int64_t> generated{dims.startSpeechToken()};
    // The first pass samples from the prefill's logits; each later one uses those of the decode
    // step at the end of the pass before.
    for (std::int64_t k = 0;; ++k) {
        // Pushes the logits away from the row without text: 2.0 against 1.0 with a weight of 0.5
        // gives 2.5. A weight of 0 leaves the first row unchanged.
        for (std::size_t i = 0; i < vocabulary; ++i) mixed[i] = logits[i] + settings.cfgWeight * (logits[i] - logits[vocabulary + i]);
        // Runs before sampling on the same mixed logits, together with the newest alignment rows
        // and the token chosen one step earlier.
        analyzer.step(mixed, rows, generated.back());
        const std::int64_t token = sample(mixed, generated, settings, rng);
        generated.push_back(token);
        result.generatedTokenCount = k + 1;
        if (token == dims.stopSpeechToken()) break;
        // Ids from speechVocabSize up are no speech: they stay in the history and are fed back to
        // the decoder, but do not reach the flow model.
        if (token < dims.speechVocabSize) result.speechTokens.push_back(token);
        // Leaves before a decode step whose logits nobody would sample.
        if (k + 1 >= maxSteps) break;

        fillStepEmbeds(*stepEmbeds, token, k);
        // The prefill filled positions 0 to h - 1, so the first sampled token goes to position h.
        curLen->data<std::int32_t>()[0] = static_cast<std::int32_t>(h + k);
        const auto outputs = models_->decode.prediction(stepInputs, *state);
        const char* decodeMissing = "decode outputs missing";
        const auto stepLogits = requiredOutput(outputs, "logits", decodeMissing);
        const auto stepAlign = requiredOutput(outputs, "align_attn", decodeMissing);
        logits = readAtLeast(*stepLogits, "logits", 2 * vocabulary);
        // The step has added one position, so after k = 0 the row covers h + 1 of them. From here
        // on there is one row per step instead of the prefill's two.
        rows = {decodeAlignRow(readAtLeast(*stepAlign, "align_attn", 3 * sizeOf(dims.maxContext)), h + k + 1)};
    }
    result.decodeSeconds = secondsSince(decodeStart);

    // Reached when the stop token came first or no sampled id was a speech token.
    if (result.speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const auto promptCount = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto speechCount = static_cast<std::int64_t>(result.speechTokens.size());
    // The voice's prompt shares the flow bucket: 250 prompt tokens leave 250 of 500 for speech.
    // The test follows generation because the count is not known earlier.
    if (promptCount + speechCount > dims.flowTokenBucket)
        throw ChatterboxError::generationTooLong(speechCount, dims.flowTokenBucket - promptCount);
    return result;
}

std::shared_ptr<MultiArray> ChatterboxSynthesizer::runFlow(const std::vector<std::int64_t>& speechTokens, SplitMix64& rng) const {
    return ChatterboxAudioStage::runFlow(models_->flow, *models_->voice, speechTokens, rng, models_->dimensions);
}

std::vector<float> ChatterboxSynthesizer::runVocoder(const MultiArray& mel, std::int64_t melFrames, SplitMix64& rng) const {
    return ChatterboxAudioStage::runVocoder(models_->vocoder, mel, static_cast<std::int64_t>(models_->voice->promptTokens.size()), melFrames,
                                            rng, models_->dimensions);
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                const ChatterboxSamplingSettings& settings, std::uint64_t seed) const {
    SplitMix64 rng(seed);
    // The first stage to draw from the generator; flow and vocoder continue where it stops, so a
    // change in the number of draws here changes theirs too.
    Tokens tokens = generateTokens(text, language, settings, rng);
    Result result;
    result.speechTokenCount = static_cast<std::int64_t>(tokens.speechTokens.size());
    result.generatedTokenCount = tokens.generatedTokenCount;
    result.prefillSeconds = tokens.prefillSeconds;
    result.decodeSeconds = tokens.decodeSeconds;
    const auto flowStart = Clock::now();
    const auto mel = runFlow(tokens.speechTokens, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // Each speech token stands for two mel frames: 100 tokens are 200 frames, which at 480 samples
    // a frame come to 96000 samples, or 4 s at 24 kHz.
    result.samples = runVocoder(*mel, 2 * result.speechTokenCount, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

}  // namespace sonavel
