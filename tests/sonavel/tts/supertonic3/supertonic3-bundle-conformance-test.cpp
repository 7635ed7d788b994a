// Supertonic-3 on ML Program bundles: the duration predictor ("text_ids" [1, 128], "text_mask"
// [1, 1, 128], "style_dp" [1, 8, 16] to "duration" [1]: the masked mean of a character
// embedding plus the style's, a sigmoid of 0.4 to 0.8 s), the text encoder (to "text_emb" [1,
// 256, 128] with "style_ttl" [1, 50, 256]), the vector estimator of every variant and bucket
// ("noisy_latent" [1, 144, L] with the text, style, masks and steps to "denoised_latent": one
// step of a tanh velocity over the latent, the mean text and the step's fraction) and the
// vocoder ("latent" [1, 144, F] to "wav" [1, 3072 F]), random weights, loaded by
// Supertonic3Manager and spoken in two chunks. numpy recomputes each model's outputs from what
// it was given; the same manager over models answering numpy's outputs speaks the same samples.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/supertonic3/supertonic3-manager.hpp"
#include "support/support.hpp"
#include "supertonic3-test-models.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// The character count sizes the embedding table and is also handed to the indexer file written
// below, so ids and table rows cover the same range. The 144 channels must equal latent_dim times
// chunk_compress_factor of the written configuration, 24 times 6.
constexpr int st3Characters = 0x3100, st3Embedding = 16, st3Channels = 144;

// The character embedding of text_ids masked, as "em" [1, 128, 16], and the mask as "mt" [1, 128, 1].
void st3MaskedEmbedding(miltest::FamilyBundle& bundle, miltest::NamedWeights& w) {
    // The mask is turned to [1, 128, 1] so that it spreads over the 16 embedding columns and
    // zeroes the padded positions; a later sum over the characters then counts real ones only. The
    // table is asked for by a shared name because both the duration predictor and the text encoder
    // build on it, and the reference reads a single 'characters' array for both.
    bundle.program.input("tensor<int32, [1, 128]>", "text_ids")
        .input("tensor<fp32, [1, 1, 128]>", "text_mask")
        .op("tensor<fp32, [1, 128, 16]> e = gather(x = " + bundle.weight(w.shared("characters", {st3Characters, st3Embedding}, 1.0f)) +
            ", indices = text_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 128, 1]> mt = transpose(x = text_mask, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 128, 16]> em = mul(x = e, y = mt)");
}

// Writes one estimator, which computes (x + tanh(W x + b + c + step / total) / total) * mask,
// where c is a projection of the mean text. The length is either a number, for a bucket, or "?"
// for an open axis. The weights are requested by shared names, so one formula in the reference
// covers whichever variant the manager loads.
void writeSt3Estimator(const fs::path& bundlePath, miltest::NamedWeights& w, const std::string& length) {
    miltest::FamilyBundle bundle;
    const auto latent = fmt::format("tensor<fp32, [1, 144, {}]>", length);
    // linear works on the last axis, so the latent is transposed to put its 144 channels there and
    // turned back afterwards. The context ends as [1, 144, 1] and so spreads over the whole
    // length. Its mean runs over all 128 text positions, padding included, and the reference has
    // to divide by the same 128.
    bundle.program.input(latent, "noisy_latent")
        .input("tensor<fp32, [1, 256, 128]>", "text_emb")
        .input("tensor<fp32, [1, 50, 256]>", "style_ttl")
        .input(fmt::format("tensor<fp32, [1, 1, {}]>", length), "latent_mask")
        .input("tensor<fp32, [1, 1, 128]>", "text_mask")
        .input("tensor<fp32, [1]>", "current_step")
        .input("tensor<fp32, [1]>", "total_step")
        .op("tensor<fp32, [1, 256, 1]> ctx = reduce_mean(x = text_emb, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, 1, 256]> ctxt = transpose(x = ctx, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 1, 144]> c0 = linear(x = ctxt, weight = " + bundle.weight(w.shared("context", {st3Channels, 256}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 144, 1]> c = transpose(x = c0, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op(fmt::format("tensor<fp32, [1, {}, 144]> xt = transpose(x = noisy_latent, perm = tensor<int32, [3]>([0, 2, 1]))", length))
        .op(fmt::format("tensor<fp32, [1, {}, 144]> y0 = linear(x = xt, weight = {}, bias = {})", length,
                        bundle.weight(w.shared("velocity", {st3Channels, st3Channels}, 0.1f)), bundle.weight(w.shared("velocityBias", {st3Channels}, 0.1f))))
        .op(latent + " y = transpose(x = y0, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1]> fraction = real_div(x = current_step, y = total_step)")
        .op(latent + " y1 = add(x = y, y = c)")
        .op(latent + " y2 = add(x = y1, y = fraction)")
        .op(latent + " v = tanh(x = y2)")
        .op("tensor<fp32, [1]> share = real_div(x = fp32(1), y = total_step)")
        .op(latent + " dv = mul(x = v, y = share)")
        .op(latent + " moved = add(x = noisy_latent, y = dv)")
        .op(latent + " denoised_latent = mul(x = moved, y = latent_mask)")
        .output("denoised_latent");
    // An open axis needs a declared range, given for both inputs that share the length. A fixed
    // bucket states its size in the tensor types and gets no constraints.
    bundle.write(bundlePath, length == "?" ? std::map<std::string, platform::MultiArrayConstraint>{{"noisy_latent", miltest::rangedLast({1, 144}, 4096)},
                                                                                                    {"latent_mask", miltest::rangedLast({1, 1}, 4096)}}
                                           : std::map<std::string, platform::MultiArrayConstraint>{});
}

// Writes the models, configuration and character indexer that the manager loads. The names given
// to the weights are also the keys under which the numpy reference looks them up, so renaming one
// means changing both.
void writeSupertonic3Bundles(const fs::path& folder, miltest::NamedWeights& w) {
    miltest::FamilyBundle duration;
    st3MaskedEmbedding(duration, w);
    // Dividing the masked sum by the mask's own sum gives a mean over real characters, which needs
    // at least one unmasked position. A z of 0 gives 0.4 * 0.5 + 0.4 = 0.6 s. The ceiling of 0.8 s
    // keeps the latents short: 35280 samples at 3072 a frame are 12 frames, well within the
    // smallest bucket.
    duration.program.input("tensor<fp32, [1, 8, 16]>", "style_dp")
        .op("tensor<fp32, [1, 16]> s = reduce_sum(x = em, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 1]> count = reduce_sum(x = text_mask, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 16]> pooled = real_div(x = s, y = count)")
        .op("tensor<fp32, [1, 16]> st = reduce_mean(x = style_dp, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 16]> j = add(x = pooled, y = st)")
        .op("tensor<fp32, [1, 1]> z = linear(x = j, weight = " + duration.weight(w.add("duration", {1, st3Embedding}, 1.0f)) +
            ", bias = " + duration.weight(w.add("durationBias", {1}, 0.2f)) + ")")
        .op("tensor<fp32, [1, 1]> g = sigmoid(x = z)")
        .op("tensor<fp32, [1, 1]> g1 = mul(x = g, y = fp32(0.4))")
        .op("tensor<fp32, [1, 1]> g2 = add(x = g1, y = fp32(0.4))")
        .op("tensor<fp32, [1]> duration = reshape(x = g2, shape = tensor<int32, [1]>([1]))")
        .output("duration");
    duration.write(folder / ModelNames::Supertonic3::durationPredictorFile);

    miltest::FamilyBundle encoder;
    st3MaskedEmbedding(encoder, w);
    // The mask is applied a second time after the tanh because the mean style was added to every
    // position, padding included. Without it the padded positions would carry tanh(style) into the
    // estimator's mean text.
    encoder.program.input("tensor<fp32, [1, 50, 256]>", "style_ttl")
        .op("tensor<fp32, [1, 128, 256]> h = linear(x = em, weight = " + encoder.weight(w.add("text", {256, st3Embedding}, 0.5f)) + ")")
        .op("tensor<fp32, [1, 1, 256]> st = reduce_mean(x = style_ttl, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, 128, 256]> h1 = add(x = h, y = st)")
        .op("tensor<fp32, [1, 128, 256]> h2 = tanh(x = h1)")
        .op("tensor<fp32, [1, 128, 256]> h3 = mul(x = h2, y = mt)")
        .op("tensor<fp32, [1, 256, 128]> text_emb = transpose(x = h3, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("text_emb");
    encoder.write(folder / ModelNames::Supertonic3::textEncoderFile);

    // The base estimator and the unbucketed quantized ones take an open length; each quantization
    // also gets one file of fixed length for each bucket.
    writeSt3Estimator(folder / ModelNames::Supertonic3::vectorEstimatorFile(), w, "?");
    for (const auto quantization : allSupertonic3Quantizations) {
        writeSt3Estimator(folder / ModelNames::Supertonic3::vectorEstimatorFile(rawValue(quantization)), w, "?");
        for (const int bucket : ModelNames::Supertonic3::aneBuckets) {
            writeSt3Estimator(folder / ModelNames::Supertonic3::vectorEstimatorFile(rawValue(quantization), bucket), w, std::to_string(bucket));
        }
    }

    miltest::FamilyBundle vocoder;
    // Each latent frame becomes 3072 samples. The reshape reads row after row, so frame n fills
    // samples 3072n to 3072n + 3071, and the tanh scaled by 0.5 keeps them within -0.5 and 0.5.
    vocoder.program.input("tensor<fp32, [1, 144, ?]>", "latent")
        .op("tensor<fp32, [1, ?, 144]> xt = transpose(x = latent, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 3072]> f0 = linear(x = xt, weight = " + vocoder.weight(w.add("wave", {3072, st3Channels}, 0.2f)) + ")")
        .op("tensor<fp32, [1, ?, 3072]> f1 = tanh(x = f0)")
        .op("tensor<fp32, [1, ?, 3072]> f2 = mul(x = f1, y = fp32(0.5))")
        .op("tensor<fp32, [1, ?]> wav = reshape(x = f2, shape = tensor<int32, [2]>([1, -1]))")
        .output("wav");
    vocoder.write(folder / ModelNames::Supertonic3::vocoderFile, {{"latent", miltest::rangedLast({1, 144}, 4096)}});

    // The default configuration has to agree with the shapes built above: a base chunk of 512
    // times a compression of 6 is the vocoder's 3072 samples a frame.
    testsupport::writeFile(folder / ModelNames::Supertonic3::configFile, Supertonic3Config::defaults().toJson());
    testsupport::writeFile(folder / ModelNames::Supertonic3::unicodeIndexerFile,
                           nlohmann::json(supertonic3_testing::supertonic3IdentityIndexer(st3Characters)).dump());
}

// Recomputes each recorded prediction from its own recorded inputs, so an error in one stage does
// not spread into the expected values of the next. Keys read as stage, run number, in or out, and
// tensor name. The weights are stored as [outputs, inputs], hence the transposes when the features
// stand on the right-hand axis. The margin is the smallest distance of a predicted duration,
// counted in samples, from a whole number.
constexpr const char* supertonic3Oracle = R"(
w = inputs
def embedded(stage, run):
    ids, mask = inputs['%s_%d_in_text_ids' % (stage, run)][0].astype(int), inputs['%s_%d_in_text_mask' % (stage, run)][0, 0]
    return w['characters'][ids] * mask[:, None], mask
margins = []
for run in range(int(inputs['duration_runs'][0])):
    e, mask = embedded('duration', run)
    j = e.sum(0) / mask.sum() + inputs['duration_%d_in_style_dp' % run][0].mean(0)
    d = 0.4 + 0.4 / (1 + np.exp(-(j @ w['duration'].T + w['durationBias'])))
    outputs['duration_%d_out_duration' % run] = d
    # Keep clear of a whole sample, where the latent's length and the cut turn.
    samples = d[0] * 44100
    margins.append(abs(samples - np.rint(samples)))
outputs['margin'] = np.array([min(margins)])
for run in range(int(inputs['encoder_runs'][0])):
    e, mask = embedded('encoder', run)
    h = np.tanh(e @ w['text'].T + inputs['encoder_%d_in_style_ttl' % run][0].mean(0)) * mask[:, None]
    outputs['encoder_%d_out_text_emb' % run] = h.T[None]
for run in range(int(inputs['estimator_runs'][0])):
    p = 'estimator_%d_in_' % run
    x, total = inputs[p + 'noisy_latent'][0], inputs[p + 'total_step'][0]
    c = w['context'] @ inputs[p + 'text_emb'][0].mean(1)
    v = np.tanh((x.T @ w['velocity'].T + w['velocityBias']).T + c[:, None] + inputs[p + 'current_step'][0] / total)
    outputs['estimator_%d_out_denoised_latent' % run] = ((x + v / total) * inputs[p + 'latent_mask'][0])[None]
for run in range(int(inputs['vocoder_runs'][0])):
    x = inputs['vocoder_%d_in_latent' % run][0]
    outputs['vocoder_%d_out_wav' % run] = 0.5 * np.tanh(x.T @ w['wave'].T).reshape(1, -1)
)";

TEST(Supertonic3BundleConformance, SpeechEqualsTheManagerOverNumpysOutputs) {
    // Comes before any manager is created, since loading the program bundles depends on the
    // registered backend.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // Kept relative because it is joined to the program folder and also used to name the bundles
    // inside it for the stage check.
    const fs::path repoFolder = "supertonic-3";
    miltest::NamedWeights weights;
    writeSupertonic3Bundles(folder / "program" / repoFolder, weights);
    // The value counts are the products of the dimensions: 50 times 256 is 12800 and 8 times 16 is
    // 128. Fixed seeds make the style the same on every run.
    const Supertonic3VoiceStyle style{"F1", miltest::randomValues(12800, 7), {1, 50, 256}, miltest::randomValues(128, 8), {1, 8, 16}};
    constexpr int steps = 4;
    // Every call builds a new manager with a new source of uniforms, so the latent noise starts
    // from the same point each time and two results can differ only through the models in the
    // folder.
    const auto speak = [&](const fs::path& models) {
        Supertonic3Manager manager(models, platform::ComputeUnits::cpuOnly, Supertonic3VectorEstimator::defaultValue(),
                                   {supertonic3_testing::supertonic3Uniforms(), platform::FolderEnvironment::live()});
        manager.initialize();
        return manager.synthesize("Hello there.\n\nAnother one, said twice.", "en", style, steps, 1.0f, 0.05f).samples;
    };
    const auto spoken = speak(folder / "program");

    // The predicted durations need at most 12 latent frames, so both chunks use the first bucket
    // and one estimator file is enough to record.
    const auto bucket = ModelNames::Supertonic3::vectorEstimatorFile(rawValue(Supertonic3VectorEstimator::defaultValue().quantization()),
                                                                     ModelNames::Supertonic3::aneBuckets.front());
    // The stage names chosen here become the prefixes of the keys in the reference, such as
    // duration_0_in_text_ids.
    miltest::StageCheck check("conformance-supertonic3", folder / "program",
                              {{"duration", repoFolder / ModelNames::Supertonic3::durationPredictorFile},
                               {"encoder", repoFolder / ModelNames::Supertonic3::textEncoderFile},
                               {"estimator", repoFolder / bucket},
                               {"vocoder", repoFolder / ModelNames::Supertonic3::vocoderFile}});
    // Recording must not change the result, so this comparison is exact. It also has to run before
    // the checks below, which read the predictions it collected.
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    ASSERT_EQ(check.predictions("duration"), 2u);
    // Two chunks with four denoising steps each make eight estimator calls.
    ASSERT_EQ(check.predictions("estimator"), 2u * steps);
    const auto expected = miltest::runPython(supertonic3Oracle, check.recordedInputs(weights.arrays));
    // A duration close to a whole sample could fall on either side of it through rounding alone,
    // and the two runs would then differ in length. The margin of 0.05 samples allows a difference
    // of about 1.1e-6 s at 44100 Hz.
    ASSERT_GT(expected.at("margin").values[0], 0.05f) << "a duration lies near a whole sample: choose other seeds";
    // Compares stage by stage first, so a mismatch is pinned to its model before the audio as a
    // whole is compared.
    check.expectOutputsNear(expected, 1e-4);

    // The replayed models answer with numpy's values, which differ slightly from the recorded
    // ones, so this comparison allows a tolerance where the recording run had to match exactly.
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", expected)), 1e-4);
}

}  // namespace
}  // namespace sonavel
