#pragma once
// The forms classifier: a checked model that scores a context against 2 to 32 options in
// one call and selects one. Scoring keeps no state; one manager serves one call at a time.

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-types.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

class CuaS1FormsManager {
public:
    static constexpr std::size_t contextByteLimit = CuaS1FormsLimits::contextByteLimit;
    static constexpr std::size_t optionByteLimit = CuaS1FormsLimits::optionByteLimit;
    static constexpr std::size_t maximumOptions = CuaS1FormsLimits::maximumOptions;

    // Throws CuaS1FormsError invalidModel unless the model has exactly the inputs
    // "context_ids" int32 [1, 224], "option_ids" int32 [1, 32, 96], "option_mask" int32
    // [1, 32], and the outputs "logits" and "probabilities" float32 [1, 32].
    explicit CuaS1FormsManager(platform::Model model);

    // From <models>/dir-i1-zirez, downloading what is missing; none: the default models folder.
    static CuaS1FormsManager load(const std::optional<std::filesystem::path>& cacheDirectory,
                                  platform::ComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {},
                                  const TransferContext& context = {});
    // A compiled bundle (".mlmodelc") or a package (".mlpackage", compiled from a link-free copy).
    static CuaS1FormsManager load(const std::filesystem::path& url, platform::ComputeUnits computeUnits);

    // Throws platform::CancellationError, the encoding's and the output checks'
    // CuaS1FormsError, and the model's errors.
    CuaS1FormsResult score(std::string_view context, std::span<const std::string> options,
                           const platform::CancellationToken& token = {}) const;

    const platform::Model& model() const { return model_; }

private:
    platform::Model model_;
    mutable std::mutex lock_;
};

}  // namespace sonavel
