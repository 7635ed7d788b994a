#pragma once
// Nemotron 3.5 Transcribe Lite, an offline CTC recogniser of two models (an encoder giving
// 1280-channel states, one per 8 mel frames, and a CTC head giving two token ids per
// state), its constants, and the folder it loads from: both models, the vocabulary and the
// two tables of its mel front end (window and filter bank).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

namespace NemotronTranscribeLiteConfig {
inline constexpr std::int64_t sampleRate = 16000;  // Hz, mono
inline constexpr std::int64_t hopLength = 160;  // mel hop in samples
inline constexpr std::int64_t nFFT = 512;  // FFT size, 257 bins
inline constexpr std::int64_t winLength = 400;  // analysis window in samples
inline constexpr std::int64_t nMels = 128;  // mel bands
inline constexpr std::int64_t stack = 8;  // mel frames per encoder frame
inline constexpr std::int64_t coreMelFrames = 4000;  // mel frames kept per encoder window
inline constexpr std::int64_t contextMelFrames = 400;  // mel context on each side of a core
inline constexpr std::int64_t windowMelFrames = 4800;  // encoder input length in mel frames
inline constexpr std::int64_t coreEncoderFrames = 500;  // encoder frames kept per CTC-head window
inline constexpr std::int64_t contextEncoderFrames = 50;  // encoder-frame context on each side
inline constexpr std::int64_t windowEncoderFrames = 600;  // CTC-head input length in encoder frames
inline constexpr std::int64_t encoderChannels = 1280;  // channels of an encoder state
inline constexpr double encoderFrameSeconds = 0.08;  // seconds per encoder frame
inline constexpr double ctcFrameSeconds = 0.04;  // seconds per CTC frame
inline constexpr std::int32_t blankId = 23862;  // the CTC blank, one past the last piece
inline constexpr std::int64_t vocabularySize = 23862;  // pieces of the vocabulary
inline constexpr std::string_view wordStart = "\u2581";  // the word-start mark of pieces
inline constexpr float speakerActivityThreshold = 0.5f;  // speaker probability counted as active
inline constexpr std::int64_t minSpeakerFrames = 25;  // shortest speaker activity kept, in frames
inline constexpr std::int64_t speakerSearchFrames = 12;  // search distance of speaker attribution, in frames
inline constexpr std::int64_t diarizerSpeakers = 8;  // speaker slots of the offline diarizer's frames
inline constexpr std::int64_t melWindowValues = 400;
inline constexpr std::int64_t melFilterbankValues = 128 * 257;  // band-major rows of 257 bins
}  // namespace NemotronTranscribeLiteConfig

struct NemotronTranscribeLiteModels {
    platform::Model encoder;
    platform::Model ctcHead;
    std::vector<std::string> vocabulary;  // the piece of every token id
    std::vector<float> melWindow;  // applied to every 400-sample frame
    std::vector<float> melFilterbank;  // 128 rows of 257 weights

    // The repository into <models>/nemotron-3.5-transcribe-lite, then load(); the hub
    // deletes and fetches once more when loading fails. modelsRoot: none for the default.
    static NemotronTranscribeLiteModels downloadAndLoad(platform::ComputeUnits computeUnits,
                                                        const DownloadProgressHandler& progressHandler = {},
                                                        const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                                        const TransferContext& context = {});
    // Each model as a bundle, or as a package of the same name compiled on the way. Throws
    // ASRError processingFailed for a missing model, a vocabulary that is not a JSON array of
    // 23862 strings, or mel tables that are not 400 and 32896 float32 values; file, JSON and
    // model errors pass through.
    static NemotronTranscribeLiteModels load(const std::filesystem::path& folder, platform::ComputeUnits computeUnits);
};

}  // namespace sonavel
