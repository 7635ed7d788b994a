/*
 * Builds the text of a recogniser error once, while the error is being constructed, and holds the
 * factories for the cases that carry data. Each factory here passes just the fields its case needs
 * to the private constructor, which stores them and gives the stored values to descriptionOf. A
 * wrapped exception is kept as an exception_ptr and turned into text by rethrowing it.
 */
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {
namespace {

// Rethrowing is the portable way to reach the exception behind the pointer. A null pointer skips
// the throw and ends at "unknown error", as does anything thrown that does not derive from
// std::exception.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return "unknown error";
}

std::string descriptionOf(ASRError::Case errorCase, const std::string& message, const std::filesystem::path& file,
                          const std::exception_ptr& underlying) {
    using Case = ASRError::Case;
    // There is no default label, so a compiler that checks enum switches can report an enumerator
    // without a text.
    switch (errorCase) {
        case Case::processingFailed: return "ASR processing failed: " + message;
        case Case::unsupportedPlatform: return message;
        case Case::streamingConversionFailed: return "Streaming audio conversion failed: " + describe(underlying);
        case Case::fileAccessFailed: return "Failed to access audio file at " + file.string() + ": " + describe(underlying);
        case Case::encoderInstantiationFailed: return "Encoder ANE program failed to instantiate: " + message;
        case Case::notInitialized: return "AsrManager not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
        case Case::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
        case Case::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    }
    return message;
}

}  // namespace

// The description is built from the members because the parameters have been moved from by then.
ASRError::ASRError(Case errorCase, std::string message, std::filesystem::path file, std::exception_ptr underlying)
    : case_(errorCase),
      message_(std::move(message)),
      file_(std::move(file)),
      underlying_(std::move(underlying)),
      description_(descriptionOf(case_, message_, file_, underlying_)) {}

ASRError ASRError::processingFailed(std::string message) { return ASRError(Case::processingFailed, std::move(message)); }

ASRError ASRError::unsupportedPlatform(std::string message) { return ASRError(Case::unsupportedPlatform, std::move(message)); }

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    return ASRError(Case::streamingConversionFailed, {}, {}, std::move(underlying));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying) {
    return ASRError(Case::fileAccessFailed, {}, std::move(file), std::move(underlying));
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    return ASRError(Case::encoderInstantiationFailed, std::move(message));
}

}  // namespace sonavel
