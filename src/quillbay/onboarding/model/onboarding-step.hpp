#pragma once
// The walk-through's six steps with the names they are stored under, the decision at
// launch whether and where it resumes, and the stage of the screen-recording step. Pure
// logic: no window and no system call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillbay {

class OnboardingStep {
public:
    enum Case : std::uint8_t { welcome, microphone, screenRecording, dictation, preferences, handOff };

    constexpr OnboardingStep(Case value) : value_(value) {}  // NOLINT: a step is its case

    static const std::array<OnboardingStep, 6>& allCases();
    // Exactly one of the six stored names, letter case included; none for anything else.
    static std::optional<OnboardingStep> fromStored(std::string_view stored);
    static std::optional<OnboardingStep> fromRawValue(std::string_view raw) { return fromStored(raw); }

    constexpr Case value() const { return value_; }
    int index() const { return static_cast<int>(value_); }
    std::optional<OnboardingStep> next() const;
    std::string_view rawValue() const;
    std::string_view stored() const { return rawValue(); }

    constexpr bool operator==(const OnboardingStep&) const = default;
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

namespace OnboardingPlan {

// The step at which the walk-through opens at launch; none when it does not open.
std::optional<OnboardingStep> resume(const std::optional<std::string>& completedVersion, std::string_view currentVersion,
                                     std::optional<OnboardingStep> storedStep, bool inProgress);
// A stored waiting flag holds only at the screen-recording step.
bool awaitsScreenRecording(OnboardingStep at, bool stored);

}  // namespace OnboardingPlan

class ScreenRecordingStage {
public:
    enum Case : std::uint8_t { ask, remedy, waiting, confirmed, granted };

    constexpr ScreenRecordingStage(Case value) : value_(value) {}  // NOLINT: a stage is its case

    static const std::array<ScreenRecordingStage, 5>& allCases();
    static ScreenRecordingStage decide(bool granted, bool asked, bool awaiting);

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // Only a confirmed grant moves the walk-through on by itself.
    bool advancesOnItsOwn() const { return value_ == confirmed; }

    constexpr bool operator==(const ScreenRecordingStage&) const = default;
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace quillbay
