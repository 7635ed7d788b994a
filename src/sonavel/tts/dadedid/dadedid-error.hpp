/*
 * Carries a case for code to branch on together with a message for people. Errors are made through
 * the static functions, one for each case, which keep the two in step.
 */
#pragma once
// The one error type of the Dadedid engine.

#include <exception>
#include <string>

namespace sonavel {

class DadedidError : public std::exception {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        unsupportedComputeUnits,
        inputProcessingFailed,
        unsupportedVoice,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static DadedidError downloadFailed(const std::string& text);
    static DadedidError modelFileNotFound(const std::string& text);
    static DadedidError corruptedModel(const std::string& name, const std::string& detail);
    static DadedidError unsupportedComputeUnits(const std::string& name);
    static DadedidError inputProcessingFailed(const std::string& text);
    static DadedidError unsupportedVoice(const std::string& voice, const std::string& version);
    static DadedidError durationOverflow(long long frames, long long limit);
    static DadedidError predictionFailed(const std::string& text);
    static DadedidError notInitialized();

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    // The pointer belongs to description_, so it must not be used after the error object is gone.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so that outside code cannot pair a case with an unrelated message.
    DadedidError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};

}  // namespace sonavel
