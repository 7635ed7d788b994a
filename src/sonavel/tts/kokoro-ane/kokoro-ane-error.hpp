#pragma once
// The one error of the Kokoro engine, also raised by its Japanese and Mandarin front ends.
// Each case carries its details and renders one English sentence.

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"

namespace sonavel {

class KokoroAneError : public std::exception {
public:
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string message);
    static KokoroAneError vocabMissing(std::filesystem::path file);
    static KokoroAneError vocabParseFailed(std::filesystem::path file, std::string message);
    static KokoroAneError voicePackMissing(std::filesystem::path file);
    static KokoroAneError voiceNotFound(std::string voice, KokoroAneVariant variant, std::vector<std::string> available);
    static KokoroAneError invalidVoicePack(std::string message);
    static KokoroAneError phonemeSequenceTooLong(int count);
    static KokoroAneError inputProcessingFailed(std::string message);
    static KokoroAneError acousticFramesExceedCap(int have, int cap);
    // The underlying error is kept; its description becomes part of this one's.
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError nonFiniteModelOutput(std::string stage, std::string output);
    static KokoroAneError audioConversionFailed(std::string message);

    Case errorCase() const { return case_; }
    // The text payload: the name, message, voice or stage, by case.
    const std::string& text() const { return text_; }
    const std::filesystem::path& file() const { return file_; }
    KokoroAneVariant variant() const { return variant_; }
    const std::vector<std::string>& available() const { return available_; }
    // The count of phonemeSequenceTooLong, the frames of acousticFramesExceedCap.
    int count() const { return first_; }
    int have() const { return first_; }
    int cap() const { return second_; }
    // The expected and returned shapes of unexpectedOutputShape, the output of nonFiniteModelOutput.
    const std::string& expected() const { return detail_; }
    const std::string& got() const { return secondDetail_; }
    const std::string& output() const { return detail_; }
    const std::string& stage() const { return text_; }
    const std::exception_ptr& underlying() const { return underlying_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit KokoroAneError(Case errorCase) : case_(errorCase) {}
    KokoroAneError&& described() &&;

    Case case_;
    std::string text_;
    std::filesystem::path file_;
    KokoroAneVariant variant_ = KokoroAneVariant::english;
    std::vector<std::string> available_;
    int first_ = 0;
    int second_ = 0;
    std::string detail_;
    std::string secondDetail_;
    std::exception_ptr underlying_;
    std::string description_;
};

}  // namespace sonavel
