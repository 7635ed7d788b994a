/*
 * Implements the scripted stages as functions registered with the platform under a prefix; the
 * bundles written to disk merely refer to them by that name. Each run passes its inputs through a
 * shared helper that records them, then computes an output simple enough to predict by hand. Tests
 * steer the answers through the shared script and read back the inputs through the shared record.
 * The constructor must run before a written bundle is loaded, since it does the registering.
 */
#include "styletts2-stage-models.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel::styletts2_testing {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Shape = std::vector<std::size_t>;

// Callers lay the values out with the last axis running fastest: in shape {1, 2, n}, channel 1
// starts at index n.
std::shared_ptr<MultiArray> floats(const Shape& shape, const std::vector<float>& values) {
    auto array = MultiArray::make(shape, MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

platform::FeatureDescriptions described(std::initializer_list<const char*> names) {
    platform::FeatureDescriptions outputs;
    for (const char* name : names) outputs[name] = {};
    return outputs;
}

}  // namespace

// Returns a copy made under the lock. A stage or input that was never seen gives an empty Input,
// not an error, because the map lookup creates it.
StageRecord::Input StageRecord::input(const std::string& stage, const std::string& name) {
    const std::lock_guard hold(lock);
    return inputs[stage][name];
}

// Gives 0 for a stage that has not run.
int StageRecord::runCount(const std::string& stage) {
    const std::lock_guard hold(lock);
    return runs[stage];
}

StageModels::StageModels(std::string prefix_) : prefix(std::move(prefix_)) {
    // The models capture these shared pointers and not this object, so they stay valid after it is
    // gone. Because the script is shared and not copied, a change made after registration applies
    // from the next run.
    const auto record_ = record;
    const auto script_ = script;
    // Records every input of the stage and hands them back as floats.
    const auto take = [record_](const std::string& stage, const FeatureProvider& inputs) {
        std::map<std::string, StageRecord::Input> seen;
        for (const auto& name : inputs.featureNames()) {
            const auto value = inputs.requiredFeature(name);
            seen[name] = {platform::readFloats(*value), value->shape()};
        }
        // The inputs are read before the lock is taken, then replace the stage's previous ones as
        // a whole, so nothing from an earlier run lingers. Record keys can differ from the
        // registered names: "sampler" records as "fused_diffusion_sampler" and "f0n" as
        // "fused_f0n_har_source".
        const std::lock_guard hold(record_->lock);
        record_->inputs[stage] = seen;
        ++record_->runs[stage];
        return seen;
    };
    const auto model = [](platform::FeatureDescriptions outputs, BuiltInModel::Run run) {
        BuiltInModel built;
        built.functions["main"] = {.outputs = std::move(outputs), .run = std::move(run)};
        return built;
    };

    // Token ids {5, 7} give {5, 7, 0, 1}: the ids, then their positions.
    platform::registerBuiltInModel(prefix + "text_encoder", model(described({"t_enc"}), [take](const FeatureProvider& inputs, auto*) {
        auto in = take("text_encoder", inputs);
        const auto& tokens = in["tokens"].values;
        const std::size_t n = tokens.size();
        std::vector<float> out(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = tokens[i];
            out[n + i] = static_cast<float>(i);
        }
        return BuiltInModel::Outputs{{"t_enc", floats({1, 2, n}, out)}};
    }));

    // The lengths follow the input, so one model serves the default bundle and the buckets alike.
    // The script's off-by-one lengthens d_en alone; bert_dur keeps the token axis.
    const auto bert = model(described({"bert_dur", "d_en"}), [take, script_](const FeatureProvider& inputs, auto*) {
        auto in = take("bert", inputs);
        const std::size_t axis = in["tokens"].values.size();
        const std::size_t t = axis + (script_->bertTokenAxisOffByOne ? 1 : 0);
        std::vector<float> dur(axis * 3, 0.5f), dEn(2 * t);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t p = 0; p < t; ++p) dEn[c * t + p] = static_cast<float>(100 * c + p);
        }
        return BuiltInModel::Outputs{{"bert_dur", floats({1, axis, 3}, dur)}, {"d_en", floats({1, 2, t}, dEn)}};
    });
    platform::registerBuiltInModel(prefix + "bert", bert);

    platform::registerBuiltInModel(prefix + "ref_encoder", model(described({"ref_s"}), [take, script_](const FeatureProvider& inputs, auto*) {
        auto in = take("ref_encoder", inputs);
        std::vector<float> style(script_->styleValues);
        // Adding the mel's first value lets a test see which reference audio a style came from. An
        // empty or absent mel makes at(0) throw.
        for (std::size_t i = 0; i < style.size(); ++i) style[i] = static_cast<float>(i) / 256.0f + in["mel"].values.at(0);
        return BuiltInModel::Outputs{{"ref_s", floats({1, style.size()}, style)}};
    }));

    // Echoing the noise makes the sampler's answer known in advance; the fixed shape needs exactly
    // 256 noise values.
    const auto sampler = model(described({"s_pred"}), [take](const FeatureProvider& inputs, auto*) {
        auto in = take("fused_diffusion_sampler", inputs);
        return BuiltInModel::Outputs{{"s_pred", floats({1, 256}, in["noise_init"].values)}};
    });
    platform::registerBuiltInModel(prefix + "sampler", sampler);

    platform::registerBuiltInModel(
        prefix + "duration_predictor", model(described({"d", "logits"}), [take, script_](const FeatureProvider& inputs, auto*) {
            auto in = take("duration_predictor", inputs);
            const std::size_t n = in["text_mask"].values.size();
            std::vector<float> d(n * 2);
            for (std::size_t i = 0; i < n; ++i) {
                d[i * 2] = static_cast<float>(10 * i);
                d[i * 2 + 1] = static_cast<float>(10 * i + 1);
            }
            // Scripted durations must lie between 0 and 8, as the loop below writes one bin per
            // unit of duration, and the list must not be empty.
            constexpr std::size_t bins = 8;
            // The same data without the leading batch axis, for testing how the chain takes logits
            // of the wrong rank.
            if (script_->logitsOfRankTwo) return BuiltInModel::Outputs{{"d", floats({1, n, 2}, d)}, {"logits", floats({n, bins}, std::vector<float>(n * bins))}};
            // Stored bin-major: logit [0, i, j] sits at j * n + i.
            auto storage = std::make_shared<std::vector<float>>(n * bins, -30.0f);
            for (std::size_t i = 0; i < n; ++i) {
                const int duration = script_->durations[i % script_->durations.size()];
                // The sigmoid of 30 is almost 1 and that of -30 almost 0, so a token's bins add up
                // to its duration. With 3 tokens and durations {1, 3, 2}, token 1 sets storage
                // indexes 1, 4 and 7.
                for (int j = 0; j < duration; ++j) (*storage)[static_cast<std::size_t>(j) * n + i] = 30.0f;
            }
            // The strides step 1 per token and n per bin, so a reader that assumes packed rows
            // would mix tokens and bins. The array does not own its memory; the release callback
            // holds the vector so that it lives as long as the array.
            auto logits = MultiArray::borrowing(storage->data(), storage->size() * sizeof(float), {1, n, bins}, MultiArrayDataType::float32,
                                                {n * bins, 1, n}, [storage] {});
            return BuiltInModel::Outputs{{"d", floats({1, n, 2}, d)}, {"logits", logits}};
        }));

    // Per frame there are two values in either curve and 300 source samples. The constants 1, 2
    // and 3 show where an output ends up if two are swapped.
    platform::registerBuiltInModel(prefix + "f0n", model(described({"f0_curve", "n_curve", "source_har"}), [take](const FeatureProvider& inputs, auto*) {
        auto in = take("fused_f0n_har_source", inputs);
        const std::size_t f = in["en"].shape.at(2);
        return BuiltInModel::Outputs{{"f0_curve", floats({1, 2 * f}, std::vector<float>(2 * f, 1.0f))},
                                     {"n_curve", floats({1, 2 * f}, std::vector<float>(2 * f, 2.0f))},
                                     {"source_har", floats({1, 1, 300 * f}, std::vector<float>(300 * f, 3.0f))}};
    }));

    platform::registerBuiltInModel(prefix + "decoder_pre", model(described({"x_pre"}), [take, script_](const FeatureProvider& inputs, auto*) {
        auto in = take("decoder_pre", inputs);
        const std::size_t f = in["asr"].shape.at(2);
        const auto& asr = in["asr"].values;
        std::vector<float> x(512 * 2 * f);
        for (std::size_t c = 0; c < 512; ++c) {
            // Halving t repeats each input frame: two frames a, b become a, a, b, b, plus ref[0].
            // The 512 channels are identical.
            for (std::size_t t = 0; t < 2 * f; ++t) x[c * 2 * f + t] = asr[t / 2] + in["ref"].values[0];
        }
        if (script_->shortFrontPart) x.pop_back();
        // The answer is flat, {1, 512 * 2F}, whereas the upsampler reads its frame count from axis
        // 2, so the chain has to reshape it in between.
        return BuiltInModel::Outputs{{"x_pre", floats({1, x.size()}, x)}};
    }));

    platform::registerBuiltInModel(prefix + "decoder_upsample", model(described({"audio"}), [take, script_](const FeatureProvider& inputs, auto*) {
        auto in = take("decoder_upsample", inputs);
        // The inputs are already recorded here, so the run counts even though it answers nothing.
        if (script_->noUpsamplerOutput) return BuiltInModel::Outputs{};
        const auto& x = in["x_pre"].values;
        const std::size_t frames = in["x_pre"].shape.at(2);
        std::vector<float> audio;
        // Two front-part frames make one original frame, so 2 * 150 samples match the 300 per
        // frame of source_har. The nines come on top: 4 front-part frames give 600 + 50 samples.
        for (std::size_t t = 0; t < frames; ++t) audio.insert(audio.end(), 150, x[t] / 1000.0f);
        audio.insert(audio.end(), 50, 9.0f);
        return BuiltInModel::Outputs{{"audio", floats({1, 1, audio.size()}, audio)}};
    }));
}

void StageModels::writeDefaults(const fs::path& folder) const {
    namespace names = ModelNames::StyleTTS2;
    // Pairs each bundle's file name, as the store looks it up, with the name its model was
    // registered under.
    const std::vector<std::pair<std::string_view, std::string>> bundles = {
        {names::textEncoderFile, "text_encoder"},     {names::bertFile, "bert"},
        {names::refEncoderFile, "ref_encoder"},       {names::fusedDiffusionSamplerFile, "sampler"},
        {names::durationPredictorFile, "duration_predictor"}, {names::fusedF0nHarSourceFile, "f0n"},
        {names::decoderPreFile, "decoder_pre"},       {names::decoderUpsampleFile, "decoder_upsample"}};
    for (const auto& [file, model] : bundles) platform::writeBuiltInModelBundle(folder / file, prefix + model);
}

// Both files refer to the models used for the defaults, so t affects the file names alone: 64
// gives bert_fp16_t64.mlmodelc.
void StageModels::writeBucket(const fs::path& folder, int t) const {
    platform::writeBuiltInModelBundle(folder / fmt::format("bert_fp16_t{}.mlmodelc", t), prefix + "bert");
    platform::writeBuiltInModelBundle(folder / fmt::format("fused_diffusion_sampler_fp16_t{}.mlmodelc", t), prefix + "sampler");
}

}  // namespace sonavel::styletts2_testing
