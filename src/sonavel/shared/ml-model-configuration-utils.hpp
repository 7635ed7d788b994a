#pragma once
// Shared pieces around the model runtime: the default configuration of a model load, the
// models directory where downloaded repositories are kept, and the one prediction call.

#include <filesystem>
#include <optional>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

namespace MLModelConfigurationUtils {

// A new configuration for the compute units, with low-precision accumulation allowed.
platform::ModelConfiguration defaultConfiguration(platform::ComputeUnits computeUnits);

// <application support>/Sonavel/Models, and below it the repository's folder. Only computes
// the location: the folder is made by whoever writes into it.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt,
                                             const platform::FolderEnvironment& environment =
                                                 platform::FolderEnvironment::live());

}  // namespace MLModelConfigurationUtils

// The prediction every model wrapper makes; the model's errors pass through unchanged.
platform::DictionaryFeatureProvider compatPrediction(const platform::Model& model, const platform::FeatureProvider& inputs,
                                                     const platform::PredictionOptions& options = {});

}  // namespace sonavel
