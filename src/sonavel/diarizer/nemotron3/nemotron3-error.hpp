#pragma once
// The streaming diarizer's failures, each a fixed prefix followed by its text.

#include <exception>
#include <string>

namespace sonavel {

class Nemotron3Error : public std::exception {
public:
    enum class Case {
        modelLoadFailed,  // "Failed to load Nemotron 3 diarization model: "
        inferenceFailed,  // "Nemotron 3 diarization inference failed: "
        invalidState,  // "Invalid Nemotron 3 diarization state: "
    };

    static Nemotron3Error modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
    static Nemotron3Error inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
    static Nemotron3Error invalidState(std::string text) { return {Case::invalidState, std::move(text)}; }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Nemotron3Error(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

}  // namespace sonavel
