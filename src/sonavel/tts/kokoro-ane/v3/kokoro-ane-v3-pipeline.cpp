/*
 * Turns token ids and a style vector into audio by passing arrays through a chain of Core ML
 * models. Construction finds the length buckets, opens the models and files them under string
 * keys; run then reaches them through predict, which also matches array types and records times.
 * Within run the predicted durations fix the frame count, and the later array lengths follow from
 * it. The waveform comes from a bucketed decoder and source generator when those are loaded and a
 * bucket is long enough, otherwise from the noise and vocoder stages. The model map and the bucket
 * lists do not change after construction.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-pipeline.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/ml/model-compiler.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-arrays.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-assets.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

using platform::ComputeUnits;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Features = platform::DictionaryFeatureProvider::Features;
namespace arrays = KokoroAneArrays;

// The result is the key in models_, so the literal keys run passes to predict, such as
// "PostAlbert", must match the stage's raw value with its first letter raised. The cast to
// unsigned char is needed because toupper is undefined for negative char values.
std::string stageKey(KokoroAneStage stage) {
    std::string key(rawValue(stage));
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return key;
}

// Three stages have a "_v2" suffix in their file names only; their keys in models_ stay without
// it.
std::string stageFile(KokoroAneStage stage) {
    const bool second = stage == KokoroAneStage::prosody || stage == KokoroAneStage::noise || stage == KokoroAneStage::tail;
    return "Kokoro" + stageKey(stage) + (second ? "_v2" : "");
}


// Collects the sizes from names made of the prefix and a whole number. The set does two jobs: a
// size present both as package and as bundle counts once, and the result is ascending, which the
// find_if searches in run rely on to get the smallest fit.
std::vector<int> discoverBuckets(const fs::path& folder, std::string_view prefix) {
    std::set<int> sizes;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto extension = entry.path().extension();
        if (extension != ".mlpackage" && extension != ".mlmodelc") continue;
        const std::string stem = entry.path().stem().string();
        if (!stem.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(stem).substr(prefix.size());
        int size = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
        // The number must use up the rest of the name: "128" gives 128, while "128_b" stops at the
        // underscore and is skipped, as is an empty rest.
        if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) continue;
        sizes.insert(size);
    }
    return {sizes.begin(), sizes.end()};
}

// The error_code overload keeps a failed removal from throwing, so inside the handler in open it
// cannot displace the load error being handled.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The compiled bundle, or the package compiled into it first.
platform::Model open(const fs::path& folder, const std::string& name, ComputeUnits units, bool lowPrecision) {
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage");
    const platform::ModelConfiguration configuration{.computeUnits = units, .allowLowPrecisionAccumulationOnGPU = lowPrecision};
    std::error_code ignored;
    // A bundle that loads is used without looking at the package. One that fails to load is
    // removed and rebuilt from the package below; with no package to rebuild from, the original
    // load error goes on to the caller.
    if (KokoroAneV3Assets::isCompiledBundle(compiled)) {
        try {
            return platform::Model::load(compiled, configuration);
        } catch (const std::exception&) {
            removeQuietly(compiled);
            if (!fs::exists(package, ignored)) throw;
        }
    } else if (fs::exists(compiled, ignored)) {
        // Something is at the bundle's path but does not pass as a compiled bundle, so it is
        // cleared before a new one is installed there.
        removeQuietly(compiled);
    }
    if (!fs::exists(package, ignored)) throw KokoroAneV3Error::missingModel(name);
    const fs::path temporary = platform::compileModel(package);
    try {
        // A bundle another writer installed first is kept and used.
        platform::installCompiledModel(temporary, compiled);
    } catch (...) {
        // The temporary bundle is discarded when installation fails, so failed attempts do not
        // pile up on disk.
        platform::discardCompiledModel(temporary);
        throw;
    }
    // Loads from the final path, not the temporary one, since the installed bundle may be another
    // writer's.
    return platform::Model::load(compiled, configuration);
}

// Turns an absent output into an error that names it, so callers can dereference the result
// without a check.
std::shared_ptr<MultiArray> output(const platform::FeatureProvider& outputs, const char* name) {
    auto array = outputs.featureValue(name);
    if (!array) throw KokoroAneV3Error::missingOutput(name);
    return array;
}

std::vector<float> filledWith(std::size_t count, float value) { return std::vector<float>(count, value); }

}  // namespace

KokoroAneV3Pipeline::KokoroAneV3Pipeline(const fs::path& baseDirectory, const fs::path& fastDirectory, const fs::path& decoderDirectory,
                                         const KokoroAneComputeUnits& computeUnits) {
    albertBuckets_ = discoverBuckets(fastDirectory, "KokoroAlbert_");
    // At least one bucket is required, even though run can fall back on the unbucketed "Albert"
    // stage for inputs longer than the largest.
    if (albertBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
    for (const auto stage : allKokoroAneStages) {
        // The noise, vocoder and tail stages are loaded even when the fast decoder will be too,
        // because run returns to them for utterances longer than the largest decoder bucket.
        models_.emplace(stageKey(stage), open(baseDirectory, stageFile(stage), computeUnits.of(stage), true));
    }
    for (const int bucket : albertBuckets_) {
        models_.emplace("Albert_" + std::to_string(bucket),
                        open(fastDirectory, "KokoroAlbert_" + std::to_string(bucket), ComputeUnits::cpuAndNeuralEngine, false));
    }
    // Leaving here keeps source_ and decoderBuckets_ empty, and that is what sends run down the
    // stage path.
    if (computeUnits.tail != ComputeUnits::cpuAndGPU) return;
    source_.emplace(fastDirectory / "native-source.json");
    decoderBuckets_ = discoverBuckets(decoderDirectory, "KokoroDecoderPre_");
    if (decoderBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
    for (const int bucket : decoderBuckets_) {
        models_.emplace("Decoder_" + std::to_string(bucket),
                        open(decoderDirectory, "KokoroDecoderPre_" + std::to_string(bucket), ComputeUnits::cpuAndNeuralEngine, false));
    }
    models_.emplace("SourceGenerator", open(fastDirectory, "KokoroSourceGenerator", ComputeUnits::cpuAndGPU, false));
}

// Runs one model by its key. Inputs are first brought to the element type the model declares, so
// callers need not know whether a package wants float16 or float32. The recorded time covers that
// conversion as well as the prediction, and a second run of the same key into the same map would
// overwrite it.
platform::DictionaryFeatureProvider KokoroAneV3Pipeline::predict(const std::string& key, const Features& inputs,
                                                                 std::map<std::string, double>& timings,
                                                                 const platform::CancellationToken& cancellation) const {
    const auto model = models_.find(key);
    if (model == models_.end()) throw KokoroAneV3Error::missingModel(key);
    const auto start = std::chrono::steady_clock::now();
    Features converted;
    const auto& declared = model->second.modelDescription().inputs;
    for (const auto& [name, array] : inputs) {
        const auto description = declared.find(name);
        const auto type = description != declared.end() && description->second.multiArrayConstraint
                              ? std::optional(description->second.multiArrayConstraint->dataType)
                              : std::nullopt;
        // For an input the model does not declare, or declares without an array constraint, type
        // is empty and both comparisons are false, so the array passes on as it is.
        if (type == MultiArrayDataType::float16 && array->dataType() != MultiArrayDataType::float16) {
            converted[name] = arrays::float16Array(array->shape(), *array);
        } else if (type == MultiArrayDataType::float32 && array->dataType() != MultiArrayDataType::float32) {
            converted[name] = arrays::float32Array(array->shape(), *array);
        } else {
            converted[name] = array;
        }
    }
    // Each model call passes this check, so a cancelled run stops before its next prediction; a
    // prediction already under way is not interrupted here.
    cancellation.throwIfCancelled();
    auto outputs = model->second.prediction(platform::DictionaryFeatureProvider(std::move(converted)));
    timings[key] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
}

KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::run(const std::vector<std::int32_t>& inputIds, const std::vector<float>& style, float speed,
                                                     const std::vector<KokoroAnePauses::Span>& pauses,
                                                     const platform::CancellationToken& cancellation) {
    Result result;
    auto& timings = result.timings;
    const std::size_t n = inputIds.size();
    const auto ids = arrays::int32Array({1, n}, inputIds);
    const auto ones = arrays::int32Array({1, n}, std::vector<std::int32_t>(n, 1));
    // The style must hold all 256 values: the spans take positions 0 to 127 and 128 to 255 without
    // looking at its size.
    const std::span<const float> timbreHalf(style.data(), 128);
    const std::span<const float> prosodyHalf(style.data() + 128, 128);
    const auto styleS = arrays::float16Array({1, 128}, prosodyHalf);
    const auto styleTimbre = arrays::float16Array({1, 128}, timbreHalf);
    const auto speedArray = arrays::float16Array({1}, std::vector<float>{speed});

    std::shared_ptr<MultiArray> bertDur;
    // The buckets ascend, so the first one that is long enough is also the smallest. With buckets
    // 64 and 128, 70 ids would take 128.
    const auto bucket = std::find_if(albertBuckets_.begin(), albertBuckets_.end(), [&](int b) { return static_cast<std::size_t>(b) >= n; });
    if (bucket != albertBuckets_.end()) {
        const auto b = static_cast<std::size_t>(*bucket);
        std::vector<std::int32_t> padded(inputIds);
        padded.resize(b, 0);
        std::vector<std::int32_t> mask(b, 0);
        // Ones mark the n real ids and zeros the padding, so the model can tell a padding 0 from
        // an id.
        std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), 1);
        const auto outputs = predict("Albert_" + std::to_string(b),
                                     {{"input_ids", arrays::int32Array({1, b}, padded)}, {"attention_mask", arrays::int32Array({1, b}, mask)}},
                                     timings, cancellation);
        auto values = arrays::readFloats(*output(outputs, "bert_dur"));
        // Drops the rows that belong to padding. Values lie row after row, 768 to an id, so
        // keeping the first n * 768 keeps the real ids: for 70 ids in a bucket of 128, 53760 of
        // 98304 values remain. The following stages then work at the true length.
        values.resize(n * 768);
        bertDur = arrays::float16Array({1, n, 768}, values);
    } else {
        // Inputs longer than the largest bucket go to the full model unpadded, with a mask of
        // ones.
        const auto outputs = predict("Albert", {{"input_ids", ids}, {"attention_mask", ones}}, timings, cancellation);
        const auto raw = output(outputs, "bert_dur");
        bertDur = arrays::float16Array(raw->shape(), *raw);
    }

    const auto postAlbert = predict(
        "PostAlbert", {{"bert_dur", bertDur}, {"input_ids", ids}, {"attention_mask", ones}, {"style_s", styleS}, {"speed", speedArray}},
        timings, cancellation);
    const auto rawDurations = arrays::readFloats(*output(postAlbert, "duration"));
    std::vector<std::int32_t> durations;
    for (const float value : rawDurations) {
        // The check must come before the cast below, because converting NaN or an out-of-range
        // float to an integer is undefined. NaN needs isfinite, as it would slip through both
        // comparisons.
        if (!std::isfinite(value) || value < 0.0f || value > 2000.0f) throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
        // Each id keeps at least one frame: 0.3 rounds to 0 and becomes 1, while 2.5 rounds away
        // from zero to 3.
        durations.push_back(std::max(static_cast<std::int32_t>(std::round(value)), 1));
    }
    // Pauses can change the durations, so the frames are summed only afterwards. The returned
    // silent frames are needed again once the prosody curves exist.
    const auto silentFrames = KokoroAnePauses::apply(pauses, durations);
    std::int64_t frames = 0;
    for (const auto d : durations) frames += d;
    // At most 2000 frames pass. At two F0 values per frame that is 4000, exactly the limit of the
    // harmonic source.
    if (frames >= 2001) throw KokoroAneError::acousticFramesExceedCap(static_cast<int>(frames), KokoroAneConstants::maxAcousticFrames);
    if (durations.empty() || frames < 2) throw KokoroAneV3Error::invalidInput("Expected at least 2 acoustic frames");
    // The lengths below are multiples of f. For 100 frames there are 200 F0 values, 12001 spectrum
    // columns (120 * f + 1) and 60000 samples (600 * f).
    const auto f = static_cast<std::size_t>(frames);

    const auto d = output(postAlbert, "d");
    const auto tEn = output(postAlbert, "t_en");
    const auto alignment = predict("Alignment",
                                   {{"pred_dur", arrays::int32Array({1, n}, durations)},
                                    {"d", arrays::float16Array(d->shape(), *d)},
                                    {"t_en", arrays::float16Array(tEn->shape(), *tEn)}},
                                   timings, cancellation);
    const auto asrRaw = output(alignment, "asr");
    const auto en = output(alignment, "en");
    const auto asr = arrays::float16Array(asrRaw->shape(), *asrRaw);

    const auto prosody = predict("Prosody", {{"en", arrays::float16Array(en->shape(), *en)}, {"style_s", styleS}}, timings, cancellation);
    auto f0 = output(prosody, "F0");
    auto noise = output(prosody, "N");
    // Must precede the float16 copies and the harmonic source, so that both decoding paths read
    // the curves as this call leaves them.
    arrays::silencePauses(f0, noise, silentFrames, durations);
    const auto f0Half = arrays::float16Array(f0->shape(), *f0);
    const auto nHalf = arrays::float16Array(noise->shape(), *noise);

    std::shared_ptr<MultiArray> xPre;
    // Finds nothing when no decoder buckets were loaded or the utterance is longer than the
    // largest; either way the stage path takes over.
    const auto decoder = std::find_if(decoderBuckets_.begin(), decoderBuckets_.end(), [&](int c) { return static_cast<std::size_t>(c) >= f; });
    if (decoder != decoderBuckets_.end() && source_) {
        const auto c = static_cast<std::size_t>(*decoder);
        const auto start = std::chrono::steady_clock::now();
        // The source runs at the true length, not the bucket's. For 100 frames, 200 F0 values give
        // 60000 samples, and a hop of 5 gives 60000 / 5 + 1 = 12001 columns of 22 rows.
        const auto harmonics = source_->spectrum(source_->waveform(arrays::readFloats(*f0)));
        const auto har = arrays::float32Array({1, 22, 120 * f + 1}, harmonics);
        timings["NativeSource"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        std::vector<float> mask(c, 0.0f);
        std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(f), 1.0f);
        // The decoder takes fixed lengths, so asr is padded to c and the two curves, with two
        // values per frame, to 2 * c. The mask tells real frames from padding. The float16 copies
        // are passed because resizeTime refuses other types.
        const auto decoded = predict("Decoder_" + std::to_string(c),
                                     {{"asr", resizeTime(*asr, c)},
                                      {"F0_curve", resizeTime(*f0Half, 2 * c)},
                                      {"N_pred", resizeTime(*nHalf, 2 * c)},
                                      {"style_timbre", styleTimbre},
                                      {"mask", arrays::float16Array({1, 1, c}, mask)}},
                                     timings, cancellation);
        // Cuts the padding off again, so the generator gets features of the same true length as
        // the harmonics. The output must be float16, or resizeTime throws.
        const auto features = resizeTime(*output(decoded, "features"), 2 * f);

        const auto& generatorInputs = models_.at("SourceGenerator").modelDescription().inputs;
        Features generator;
        // The generator's declared inputs decide which set it gets. With "ref_s" it takes the
        // whole style vector and masks at three time resolutions, all ones because the features no
        // longer contain padding; otherwise it takes only the timbre half and no masks.
        if (generatorInputs.contains("ref_s")) {
            generator = {{"x_pre", features},
                         {"har", har},
                         {"ref_s", arrays::float32Array({1, 256}, style)},
                         {"mask", arrays::float32Array({1, 1, 2 * f}, filledWith(2 * f, 1.0f))},
                         {"mask_x10", arrays::float32Array({1, 1, 20 * f}, filledWith(20 * f, 1.0f))},
                         {"mask_x60", arrays::float32Array({1, 1, 120 * f + 1}, filledWith(120 * f + 1, 1.0f))}};
        } else {
            generator = {{"features", features}, {"har", har}, {"style_timbre", styleTimbre}};
        }
        if (const auto weights = generatorInputs.find("weights_x10"); weights != generatorInputs.end()) {
            const auto& constraint = weights->second.multiArrayConstraint;
            // The time axis may be last or second, and the declared shape settles it: a second
            // dimension of 1 gives {1, 1, T}. Anything else, including a missing constraint, gives
            // {1, T, 1}.
            const bool channelFirst = constraint && constraint->shape.size() > 1 && constraint->shape[1] == 1;
            const MultiArray::Shape x10 = channelFirst ? MultiArray::Shape{1, 1, 20 * f} : MultiArray::Shape{1, 20 * f, 1};
            const MultiArray::Shape x60 = channelFirst ? MultiArray::Shape{1, 1, 120 * f + 1} : MultiArray::Shape{1, 120 * f + 1, 1};
            // The value is 2 to the power -10, which float16 holds exactly.
            generator["weights_x10"] = arrays::float16Array(x10, filledWith(20 * f, 0.0009765625f));
            generator["weights_x60"] = arrays::float16Array(x60, filledWith(120 * f + 1, 0.0009765625f));
        }
        const auto generated = predict("SourceGenerator", generator, timings, cancellation);
        result.usedFastVocoder = true;
        // Finished samples may come under either name. A generator with neither must deliver
        // "x_pre", and then the tail stage below completes the audio.
        if (const auto audio = generated.featureValue("audio") ? generated.featureValue("audio") : generated.featureValue("waveform")) {
            result.samples = arrays::readFloats(*audio);
        } else {
            xPre = output(generated, "x_pre");
        }
    } else {
        const auto timbre32 = arrays::float32Array({1, 128}, timbreHalf);
        // The noise stage gets F0 as float32 copied from f0 itself, not from the float16 copy the
        // vocoder uses.
        const auto noiseOutputs = predict("Noise", {{"F0_curve", single(*f0)}, {"style_timbre", timbre32}}, timings, cancellation);
        const auto source0 = output(noiseOutputs, "x_source_0");
        const auto source1 = output(noiseOutputs, "x_source_1");
        const auto vocoder = predict("Vocoder",
                                     {{"asr", asr},
                                      {"F0_curve", f0Half},
                                      {"N_pred", nHalf},
                                      {"style_timbre", styleTimbre},
                                      {"x_source_0", arrays::float16Array(source0->shape(), *source0)},
                                      {"x_source_1", arrays::float16Array(source1->shape(), *source1)}},
                                     timings, cancellation);
        xPre = output(vocoder, "x_pre");
    }
    // xPre is null only when the source generator has already delivered samples.
    if (xPre) {
        const auto tail = predict("Tail", {{"x_pre", single(*xPre)}}, timings, cancellation);
        result.samples = arrays::readFloats(*output(tail, "audio"));
    }

    // Both paths end in this check. Since f is at least 2, an empty result fails on its size, and
    // one NaN or infinity rejects the whole run.
    if (result.samples.size() != 600 * f || !std::all_of(result.samples.begin(), result.samples.end(), [](float v) { return std::isfinite(v); })) {
        throw KokoroAneV3Error::invalidInput("Invalid audio output");
    }
    result.acousticFrames = static_cast<int>(frames);
    result.predictedDurations = std::move(durations);
    return result;
}

// Builds a dense copy in which each channel starts at a multiple of the new length, copying the
// time steps both lengths share. Stretching 3 steps to 5 puts the second channel's values at
// positions 5 to 7.
std::shared_ptr<MultiArray> KokoroAneV3Pipeline::resizeTime(const MultiArray& array, std::size_t length) {
    const auto& shape = array.shape();
    if ((shape.size() != 2 && shape.size() != 3) || shape[0] != 1 || array.dataType() != MultiArrayDataType::float16 || length == 0) {
        throw KokoroAneV3Error::invalidInput("Invalid resize shape");
    }
    MultiArray::Shape resized = shape;
    resized.back() = length;
    auto out = arrays::makeArray(resized, MultiArrayDataType::float16);
    // A rank 2 array is treated as a single channel, whose stride is then never multiplied by
    // anything but 0.
    const std::size_t channels = shape.size() == 3 ? shape[1] : 1;
    const std::size_t oldLength = shape.back();
    const std::size_t channelStride = shape.size() == 3 ? array.strides()[1] : 0;
    // The source is read through its strides because its rows need not be packed; only the target
    // is addressed as contiguous.
    const std::size_t timeStride = array.strides().back();
    const auto* source = static_cast<const std::uint16_t*>(array.dataPointer());
    auto* target = static_cast<std::uint16_t*>(out->dataPointer());
    // Nothing is written past this many steps in a channel, so the promised zero padding depends
    // on makeArray returning zeroed memory.
    const std::size_t copied = std::min(length, oldLength);
    for (std::size_t channel = 0; channel < channels; ++channel) {
        // Values move as raw 16-bit patterns, so no rounding takes place.
        for (std::size_t t = 0; t < copied; ++t) target[channel * length + t] = source[channel * channelStride + t * timeStride];
    }
    return out;
}

std::shared_ptr<MultiArray> KokoroAneV3Pipeline::single(const MultiArray& array) { return arrays::float32Array(array.shape(), array); }

}  // namespace sonavel
