#pragma once
// Signpost intervals around clustering work ("KMeans Clustering", ...) under the subsystem
// "com.sonavel.diarization". Profilers on the desktop platform show them; Linux has no such
// facility, so an interval marks its scope and nothing else.

#include <string_view>

namespace sonavel {

class SignpostInterval {
public:
    static constexpr std::string_view diarizationSubsystem = "com.sonavel.diarization";

    explicit SignpostInterval(std::string_view name) noexcept : name_(name) {}
    SignpostInterval(const SignpostInterval&) = delete;
    SignpostInterval& operator=(const SignpostInterval&) = delete;

    std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

}  // namespace sonavel
