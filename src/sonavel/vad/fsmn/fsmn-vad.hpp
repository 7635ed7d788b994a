#pragma once
// A second voice-activity detector over an FSMN model pair: a preprocessor that turns a
// waveform into 400-value feature frames every 10 ms ("waveform" [1, n], the samples times
// 32768, to "features" [1, T, 400]) and a scorer that gives each frame its silence
// probability ("feats" [1, B, 400], B one of 512, 1024, 2048, 3072, to "scores" [1, B, W],
// element 0 of each frame). Whole buffers are read in windows of 30.52 s overlapping by
// two frames, and the frames are turned into speech segments by a sliding vote.
//
// The models live in "<models>/fsmn-vad" as "FsmnVadPreprocessor.mlmodelc" and
// "FsmnVad.mlmodelc" (or as packages of the same names, compiled when loaded).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

class FsmnVadModels {
public:
    FsmnVadModels(platform::Model preprocessor, platform::Model scorer);

    // <application support>/Sonavel/Models.
    static std::filesystem::path defaultModelsRoot();
    // download(force: false) into the default root, then load.
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // The repository folder, fetched unless both compiled models are there already. With
    // force a fresh copy is fetched and replaces the folder only once it is complete.
    static std::filesystem::path download(bool force, const DownloadProgressHandler& progressHandler = {},
                                          const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                          const TransferContext& context = {});
    static bool modelsExist(const std::filesystem::path& folder);
    // Throws ASRError processingFailed "FSMN-VAD model not found: <name>", and the runtime's errors.
    static FsmnVadModels load(const std::filesystem::path& folder);

    const platform::Model& preprocessor() const { return preprocessor_; }
    const platform::Model& scorer() const { return scorer_; }

private:
    platform::Model preprocessor_;
    platform::Model scorer_;
};

// One detection at a time per detector.
class FsmnVadManager {
public:
    explicit FsmnVadManager(FsmnVadModels models);
    // Downloads (when missing) and loads the default models.
    static std::unique_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {});

    // The file at 16 kHz mono first.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioFile);
    // Throws ASRError processingFailed when a model gives no or too little output, and the
    // models' errors; a failed window fails the whole detection.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);

    // Frames (10 ms each) to segments: speech begins once 15 of the last 20 frames have a
    // silence probability of at most 0.2 (35 frames earlier), stays while 16 do, and ends
    // 80 frames after the vote was lost (70 frames earlier); no segment is longer than 60 s.
    static std::vector<FsmnVadSegment> decide(const std::vector<float>& silence);

private:
    std::vector<float> silenceProbabilities(std::span<const float> audio);
    std::vector<float> chunkSilence(std::span<const float> window);

    FsmnVadModels models_;
    std::mutex lock_;
};

}  // namespace sonavel
