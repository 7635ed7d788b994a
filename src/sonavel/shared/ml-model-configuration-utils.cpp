/*
 * Builds the default load configuration and the models path, and passes predictions straight to
 * the model.
 */
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

namespace MLModelConfigurationUtils {

platform::ModelConfiguration defaultConfiguration(platform::ComputeUnits computeUnits) {
    platform::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // Set whatever compute units are asked for; it trades some accuracy for speed where the GPU
    // runs the model.
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo, const platform::FolderEnvironment& environment) {
    std::filesystem::path models = platform::applicationSupportFolder(environment) / "Sonavel" / "Models";
    // Without a repository the root itself is given, to which FamilyModelFolder adds the folder
    // name.
    if (repo) models /= folderName(*repo);
    return models;
}

}  // namespace MLModelConfigurationUtils

platform::DictionaryFeatureProvider compatPrediction(const platform::Model& model, const platform::FeatureProvider& inputs,
                                                     const platform::PredictionOptions& options) {
    return model.prediction(inputs, options);
}

}  // namespace sonavel
