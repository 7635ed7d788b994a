#pragma once
// Frame-based diarization error rate of a hypothesis against a reference: missed speech,
// false alarms and speaker confusion on a frame grid, hypothesis labels matched one to one
// to reference labels by the largest total overlap, with an unscored collar around every
// reference boundary.

#include <map>
#include <string>
#include <vector>

namespace sonavel {

struct DERSpeakerSegment {
    std::string speaker;
    double start;  // seconds
    double end;
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0;  // (miss + falseAlarm + confusion) / totalRefSpeech; 0 without reference speech
    double confusion = 0;  // seconds
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;  // seconds, once per active reference speaker
    std::map<std::string, std::string> mapping;  // hypothesis label → reference label
    bool operator==(const DERResult&) const = default;
};

namespace DiarizationDER {
// Frame f stands for f × frameStep; collar is the whole unscored width around each
// reference boundary. Throws std::invalid_argument for a frameStep that is not positive and
// finite, a negative or non-finite collar, non-finite segment bounds, or a grid too large to hold.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);
}  // namespace DiarizationDER

}  // namespace sonavel
