#pragma once
// Follows which text token the speech frames attend to while tokens are generated, and
// edits the guided logits before each draw: no stop before the attention reaches the last
// three text tokens, and a forced stop for a long tail, a return to earlier text, or the
// same token twice in a row. Pure logic; one per synthesis.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonavel {

struct ChatterboxAlignmentAnalyzer {
    static constexpr float suppressed = -32768.0f;
    static constexpr float forced = 32768.0f;
    static constexpr std::size_t tokenHistory = 8;

    std::int64_t textStart = 0;  // first key position of the text tokens
    std::int64_t textEnd = 0;    // one past the last
    std::int64_t eosIndex = 6562;
    std::vector<std::vector<float>> alignment{};  // each row cut to the text positions
    std::int64_t currFramePos = 0;
    std::int64_t textPosition = 0;
    bool complete = false;
    std::optional<std::size_t> completedAt{};  // rows of alignment when complete first held
    std::vector<std::int64_t> generatedTokens{};  // the last tokens fed, at most tokenHistory

    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosIndex)
        : textStart(textStart), textEnd(textEnd), eosIndex(eosIndex) {}

    // Once per sampled token, before sampling: alignRows are the step's new rows over key
    // positions (two after the prefill, then one), nextToken the token fed for this step.
    void step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows, std::optional<std::int64_t> nextToken);
};

}  // namespace sonavel
