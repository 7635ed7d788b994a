#pragma once
// The Canary model set of one weight precision: fetched from the hub into the model cache
// (all precisions share one folder; their encoder and decoder files differ by name) and
// loaded as four models and the vocabulary.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/canary/canary-precision.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

struct CanaryModels {
    platform::Model preprocessor;  // samples to mel features
    platform::Model encoder;  // mel features to encoder frames
    platform::Model decoder;  // one decoding step over the whole token sequence
    platform::Model projection;  // decoder hidden state to vocabulary scores
    std::shared_ptr<const Tokenizer> tokenizer;  // from vocab.json

    // <application support>/Sonavel/Models, or the same below the temporary folder when
    // there is no application support folder.
    static std::filesystem::path modelsRoot(const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());
    // The Canary folder below a models root.
    static std::filesystem::path folder(const std::filesystem::path& modelsRoot);

    // The Canary folder once every file of the precision is there. Without force a complete
    // folder costs only existence tests. With force the precision's files are fetched again
    // into a staging folder and take the place of the old ones only once all have arrived,
    // so a failure leaves the cache (and the other precisions' files) as it was. The hub's
    // errors pass through.
    static std::filesystem::path download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler = {},
                                          const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                          const TransferContext& context = {});
    // Loads the precision's models (a package without its compiled bundle is compiled for
    // this load only) and the vocabulary. Throws ASRError processingFailed "Canary model not
    // found: <name>" for a model that is neither there compiled nor packaged; the runtime's
    // and the vocabulary's errors pass through.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {},
                                        const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                        const TransferContext& context = {});
    // Whether every name of the precision's set exists in the folder (not whether it loads).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);
};

}  // namespace sonavel
