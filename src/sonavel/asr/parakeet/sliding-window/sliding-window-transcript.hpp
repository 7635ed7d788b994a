#pragma once
// The two texts of a sliding-window stream: the confirmed transcript, which later windows
// change only when the decoder withdraws tokens, and the volatile tail that is still
// provisional; how a window's text joins them, how withdrawn text goes again, how a
// word cut by a window boundary is joined, and vocabulary replacements on raw text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/rescoring-result.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

struct SlidingWindowTranscript {
    std::string confirmedTranscript;
    std::string volatileTranscript;
    std::optional<std::string> lastWindowRenderedLastWord;  // what the previous window showed last
    std::vector<RescoringResult> lastWindowReplacements;  // and the replacements it applied

    // Adds one window's text: a confirmed window promotes the volatile text before it and
    // becomes the new volatile tail; otherwise its text is appended to the tail.
    // contextSeconds and minContextForConfirmation only shape the log line.
    void updateTranscriptionState(float confidence, const std::string& text, bool shouldConfirm, std::string_view separator,
                                  double contextSeconds, double minContextForConfirmation, const AppLogger& logger);
    // Takes the text of withdrawn tokens out of the end of the volatile, else the
    // confirmed transcript; also as the previous window rendered it.
    void retractDroppedText(const std::string& droppedText, bool japanese);
    // Joins a window that opens in the middle of a word onto the text it continues;
    // returns the window text that remains.
    std::string joinMidWordWindow(const std::string& windowText, const std::string& rawWindowText,
                                  const std::string& previousRawWord);

    // The non-empty ones of the two, joined with the separator.
    static std::string appendingVolatile(const std::string& current, const std::string& addition, std::string_view separator);
    // The text with a window's replacements applied again, each at its last occurrence.
    static std::string renderingReplacements(const std::string& text, const std::vector<RescoringResult>& replacements);
    // The word a window showed last, as its replacements rendered it.
    static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                       const std::vector<RescoringResult>& replacements);
    // (previous with the window's first fragment appended, the rest of the window text).
    static std::pair<std::string, std::string> joiningMidWordStart(const std::string& previous, const std::string& windowText,
                                                                   const std::string& rawWindowText,
                                                                   const std::string& previousRawWord);
};

}  // namespace sonavel
