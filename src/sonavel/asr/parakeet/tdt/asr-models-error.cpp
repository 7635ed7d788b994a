/*
 * Builds the four kinds of model failure. Each factory first writes its full sentence, then hands
 * that sentence and the raw parts to the private constructor, which moves them into the fields;
 * what() later returns the stored sentence.
 */
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"

namespace sonavel {

AsrModelsError::AsrModelsError(Case errorCase, std::string message, std::filesystem::path location, std::string description)
    : case_(errorCase), message_(std::move(message)), location_(std::move(location)), description_(std::move(description)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    // Built before the return, because name and location are moved from there and can't be read
    // afterwards.
    std::string description = "ASR model '" + name + "' not found at: " + location.string();
    return {Case::modelNotFound, std::move(name), std::move(location), std::move(description)};
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    std::string description = "Failed to download ASR models: " + message;
    // No file belongs to this failure, so location() stays an empty path.
    return {Case::downloadFailed, std::move(message), {}, std::move(description)};
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    std::string description = "Failed to load ASR models: " + message;
    return {Case::loadingFailed, std::move(message), {}, std::move(description)};
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    std::string description = "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    return {Case::modelCompilationFailed, std::move(message), {}, std::move(description)};
}

}  // namespace sonavel
