/*
 * Finds speech in 16 kHz audio with two chained models and a voting rule. detect() cuts the audio
 * into overlapping windows, chunkSilence() runs each through the preprocessor and the scorer,
 * silenceProbabilities() joins the results into one value per 10 ms frame, and decide() turns
 * those into segments in milliseconds. The models come from a folder that download() fills and
 * load() reads. A lock keeps detections on one manager from running at the same time, while
 * decide() works only on its argument.
 */
#include "sonavel/vad/fsmn/fsmn-vad.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/folders/folders.hpp"
#include "platform/ml/model-compiler.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;

constexpr std::int64_t frameSamples = 160;  // 10 ms
// A multiple of frameSamples: 3052 * 160. At one frame per 160 samples a full window stays below
// the 3072 frames of the largest scorer input.
constexpr std::int64_t windowSamples = 488'320;  // 30.52 s
constexpr std::int64_t overlapFrames = 2;
constexpr std::size_t featureWidth = 400;
// Must stay in ascending order: chunkSilence() takes the first length that fits and treats the
// last as the upper limit.
constexpr std::array<std::size_t, 4> scorerLengths = {512, 1024, 2048, 3072};

const AppLogger& fsmnLogger() {
    static const AppLogger logger("FsmnVadModels");
    return logger;
}

fs::path repositoryFolder(const fs::path& root) { return root / folderName(Repo::fsmnVad); }

// The compiled model wins when both forms are in the folder; the package is only the fallback.
platform::Model loadModel(std::string_view name, const fs::path& folder, platform::ComputeUnits computeUnits) {
    const platform::ModelConfiguration configuration{.computeUnits = computeUnits};
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    if (fs::exists(compiled)) return platform::Model::load(compiled, configuration);
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    if (fs::exists(package)) return platform::loadModelPackage(package, configuration);
    throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
}

}  // namespace

FsmnVadModels::FsmnVadModels(platform::Model preprocessor, platform::Model scorer)
    : preprocessor_(std::move(preprocessor)), scorer_(std::move(scorer)) {}

fs::path FsmnVadModels::defaultModelsRoot() { return platform::applicationSupportFolder() / "Sonavel" / "Models"; }

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler,
                                 const std::optional<fs::path>& modelsRoot, const TransferContext& context) {
    // The hub is given the root, while the checks and the returned path use the repository folder
    // below it, which is what load() expects.
    const fs::path root = modelsRoot.value_or(defaultModelsRoot());
    const fs::path folder = repositoryFolder(root);
    if (!force && modelsExist(folder)) {
        fsmnLogger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    fsmnLogger().info("Downloading FSMN-VAD models from HuggingFace...");
    if (force) {
        ModelHub::downloadReplacing(Repo::fsmnVad, root, std::nullopt, {}, DownloadConfig{}, progressHandler, context);
    } else {
        ModelHub::download(Repo::fsmnVad, root, std::nullopt, {}, DownloadConfig{}, progressHandler, std::nullopt, context);
    }
    return folder;
}

// Tests only that both paths exist, not what they hold; force is the way to replace a damaged
// copy.
bool FsmnVadModels::modelsExist(const fs::path& folder) {
    return fs::exists(folder / ModelNames::FsmnVad::preprocessorFile) && fs::exists(folder / ModelNames::FsmnVad::scorerFile);
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    auto preprocessor = loadModel(ModelNames::FsmnVad::preprocessor, folder, platform::ComputeUnits::cpuOnly);
    auto scorer = loadModel(ModelNames::FsmnVad::scorer, folder, platform::ComputeUnits::cpuAndNeuralEngine);
    fsmnLogger().info("Loaded FSMN-VAD models");
    return {std::move(preprocessor), std::move(scorer)};
}

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

// Returned through a pointer because the mutex member makes the manager neither copyable nor
// movable.
std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return std::make_unique<FsmnVadManager>(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const fs::path& audioFile) {
    return detect(AudioConverter().resampleAudioFile(audioFile));
}

// The lock is held for the whole run over all windows. The file overload resamples before it gets
// here, so that work does not block other callers.
std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    return decide(silenceProbabilities(audio));
}

// Joins the windows so that index i of the result is frame i of the whole audio. The next window
// starts two frames before the end of what has been gathered, not at a fixed step: if the first
// window gives 3050 frames, the next starts at 3048 * 160 = 487680, and its frames 0 and 1 repeat
// frames 3048 and 3049, which are skipped. Empty audio gives an empty result.
std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) {
    const auto total = std::int64_t(audio.size());
    std::vector<float> gathered;
    for (std::int64_t start = 0; start < total;) {
        const std::int64_t end = std::min(start + windowSamples, total);
        const auto values = chunkSilence(audio.subspan(std::size_t(start), std::size_t(end - start)));
        if (start == 0) {
            gathered = values;
        } else {
            // The first two frames repeat the last two of the window before.
            if (std::ssize(values) <= overlapFrames) break;
            gathered.insert(gathered.end(), values.begin() + overlapFrames, values.end());
        }
        if (end == total) break;
        const std::int64_t next = (std::ssize(gathered) - overlapFrames) * frameSamples;
        if (next <= start) break;  // a window without frames would never move on
        start = next;
    }
    return gathered;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> window) {
    auto waveform = MultiArray::make({1, window.size()}, platform::MultiArrayDataType::float32);
    std::vector<float> scaled(window.begin(), window.end());
    // Brings samples in the range -1 to 1 to the scale of 16-bit integers, which the preprocessor
    // expects.
    for (float& sample : scaled) sample *= 32768.0f;
    platform::writeFloats(*waveform, scaled);
    const auto preprocessed = models_.preprocessor().prediction(platform::DictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = preprocessed.featureValue("features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    if (features->shape().size() < 2) throw ASRError::processingFailed("FSMN-VAD preprocessor gave features without frames");
    // Never more frames than the largest scorer input holds: the rest of the window is cut.
    const std::size_t frames = std::min(features->shape()[1], scorerLengths.back());
    if (frames == 0) return {};
    if (features->count() < frames * featureWidth) {
        throw ASRError::processingFailed(fmt::format("FSMN-VAD preprocessor gave {} values for {} frames of {}",
                                                     features->count(), frames, featureWidth));
    }
    // Picks the smallest scorer length that holds the frames, so 600 frames use 1024. The search
    // cannot fail, because frames was capped at the last length above.
    const std::size_t padded = *std::find_if(scorerLengths.begin(), scorerLengths.end(), [&](std::size_t n) { return n >= frames; });
    auto feats = MultiArray::make({1, padded, featureWidth}, platform::MultiArrayDataType::float32);
    platform::writeFloats(*feats, platform::readFloats(*features, frames * featureWidth));

    const auto scored = models_.scorer().prediction(platform::DictionaryFeatureProvider({{"feats", feats}}));
    const auto scores = scored.featureValue("scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    // The scorer also returns rows for the padding frames, so more rows than frames are fine but
    // fewer are not.
    if (scores->shape().size() < 3 || scores->shape()[1] < frames || scores->shape()[2] == 0) {
        throw ASRError::processingFailed(fmt::format("FSMN-VAD scorer gave scores of shape {} for {} frames",
                                                     platform::shapeText(scores->shape()), frames));
    }
    const std::size_t width = scores->shape()[2];
    const auto values = platform::readFloats(*scores, frames * width);
    std::vector<float> silence(frames);
    // The scores lie row after row, so the step of width lands on element 0 of each frame.
    for (std::size_t i = 0; i < frames; ++i) silence[i] = values[i * width];
    return silence;
}

// Keeps a running sum of the last 20 votes, one per frame. Example: speech covers frames 100 to
// 199 with silence around it. The sum reaches 15 at frame 114, so the start is 114 - 35 = 79, or
// 790 ms. It falls to 15 at frame 204, the first lost vote, and the 80th lost vote comes at frame
// 283, so the end is 283 - 70 = 213, or 2130 ms.
std::vector<FsmnVadSegment> FsmnVadManager::decide(const std::vector<float>& silence) {
    constexpr int voteWindow = 20, startVote = 15, stayVote = 16, endAfter = 80, startBack = 35, endBack = 70;
    constexpr std::int64_t longest = 6000;  // frames: 60 s
    constexpr float speechSilence = 0.2f;
    // Starts as all zeros, so no segment can open before frame 14, the fifteenth.
    std::array<int, voteWindow> ring{};
    int sum = 0;
    std::size_t oldest = 0;
    bool inSpeech = false, active = false;
    std::int64_t start = 0;
    int silentVotes = 0;
    std::vector<FsmnVadSegment> segments;
    for (std::size_t frame = 0; frame < silence.size(); ++frame) {
        const auto i = std::int64_t(frame);
        const int vote = silence[frame] <= speechSilence ? 1 : 0;
        sum += vote - ring[oldest];
        ring[oldest] = vote;
        oldest = (oldest + 1) % ring.size();
        if (!inSpeech) {
            if (sum < startVote) continue;
            inSpeech = true;
            start = std::max<std::int64_t>(i - startBack, 0);
            active = true;
            silentVotes = 0;
        } else {
            // While active, the sum must be at least 16; once lost, 15 is enough to win it back.
            // Winning it back clears the count, so the 80 lost votes must follow one another.
            if (sum >= (active ? stayVote : startVote)) {
                active = true;
                silentVotes = 0;
            } else {
                active = false;
                ++silentVotes;
            }
            if (silentVotes >= endAfter) {
                segments.push_back({start * 10, (i - endBack) * 10});
                inSpeech = false;
                continue;
            }
        }
        // The ring keeps its votes after a cut, so speech that goes on can open the next segment
        // at the following frame.
        if (i - start >= longest) {
            segments.push_back({start * 10, i * 10});
            inSpeech = false;
        }
    }
    // Speech still open when the audio ends is closed at the last frame's end, without the step
    // back.
    if (inSpeech) segments.push_back({start * 10, std::int64_t(silence.size()) * 10});
    return segments;
}

}  // namespace sonavel
