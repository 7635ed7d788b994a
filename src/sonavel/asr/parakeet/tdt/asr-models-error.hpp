#pragma once
// Failures of the recognisers' model loaders: a model file that is not there, and failed
// downloads, loads and compilations, each with its sentence.

#include <exception>
#include <filesystem>
#include <string>

namespace sonavel {

class AsrModelsError : public std::exception {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // "ASR model '<name>' not found at: <path>"
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    // "Failed to download ASR models: <message>"
    static AsrModelsError downloadFailed(std::string message);
    // "Failed to load ASR models: <message>"
    static AsrModelsError loadingFailed(std::string message);
    // "Failed to compile ASR models: <message>. Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(std::string message);

    Case errorCase() const { return case_; }
    // The model name of modelNotFound, the message of the other cases.
    const std::string& message() const { return message_; }
    const std::filesystem::path& location() const { return location_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AsrModelsError(Case errorCase, std::string message, std::filesystem::path location, std::string description);

    Case case_;
    std::string message_;
    std::filesystem::path location_;
    std::string description_;
};

}  // namespace sonavel
