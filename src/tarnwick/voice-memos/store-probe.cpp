/*
 * Surveys the library by sorting its memos into four counts and renders the result as a short
 * text. The container must be found and its access checked before the memos are read.
 */
#include "tarnwick/voice-memos/store-probe.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "tarnwick/voice-memos/tsrp.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace tarnwick {

ProbeReport probe(const std::vector<std::filesystem::path>& containers) {
    auto container = VoiceMemos::findContainer(containers);
    VoiceMemos::checkAccess(container);
    auto memos = VoiceMemos::readMemos(container);

    ProbeReport report;
    for (const auto& memo : memos) {
        // Each memo falls into exactly one branch, so the four counts add up to memoCount.
        // Eviction is tested before extraction, so the transcript is sought only in audio that is
        // present.
        auto audio = VoiceMemos::locateAudio(container, memo.path);
        if (!audio) {
            ++report.missing;
        } else if (VoiceMemos::isEvicted(*audio)) {
            ++report.evicted;
        } else if (TSRP::extractTranscript(*audio)) {
            ++report.withTSRP;
        } else {
            ++report.withoutTSRP;
        }
        report.totalDurationSec += memo.durationSec.value_or(0);
    }
    report.memoCount = static_cast<std::int64_t>(memos.size());
    return report;
}

std::string ProbeReport::render() const {
    // An empty library shows 0%, avoiding a division by zero. With 1 of 3 memos, 33.33 is printed
    // as "33".
    double percentage = memoCount == 0 ? 0 : static_cast<double>(withTSRP) * 100 / static_cast<double>(memoCount);
    return fmt::format(
        "memos in library      {}\n"
        "  with Apple transcript {}  ({}%)\n"
        "  needs transcription   {}\n"
        "  iCloud-evicted        {}\n"
        "  audio file missing    {}\n"
        "total audio           {} hours",
        memoCount, withTSRP, pythonFormat(percentage, 0), withoutTSRP, evicted, missing,
        pythonFormat(totalDurationSec / 3600, 1));
}

std::string pythonFormat(double value, int places) {
    // The first call only measures, without the closing NUL: 1.5 to one place needs 3 characters,
    // so the buffer holds 4 and is then cut to 3.
    int length = std::snprintf(nullptr, 0, "%.*f", places, value);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", places, value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace tarnwick
