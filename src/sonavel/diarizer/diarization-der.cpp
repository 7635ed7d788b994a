/*
 * Scores a hypothesis against a reference by turning both segment lists into per-speaker rows of
 * active frames. The arguments are checked first, then speakers are numbered, the grid is sized
 * from the latest end, and the rows are filled. Overlap counts between the rows feed an assignment
 * that pairs the labels, and a last pass over the frames outside the collar adds up the errors.
 * Counts stay integers until the end, where they are multiplied by the frame step.
 */
#include "sonavel/diarizer/diarization-der.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "sonavel/diarizer/hungarian-assignment.hpp"

namespace sonavel::DiarizationDER {

namespace {

// Frames times speakers of both sides held at once.
constexpr double largestGrid = double(std::int64_t{1} << 30);

// indexOfSegment runs parallel to the segment list and points into labels and active.
// indexSpeakers fills the first two fields; active stays empty until markActivity sizes it.
struct Side {
    std::vector<std::string> labels;
    std::vector<std::size_t> indexOfSegment;
    std::vector<std::vector<bool>> active;  // speaker → frame
};

// Numbers speakers in order of first appearance: segments of A, B, A give the labels {A, B} and
// the indices {0, 1, 0}.
Side indexSpeakers(const std::vector<DERSpeakerSegment>& segments) {
    Side side;
    std::map<std::string, std::size_t> indices;
    for (const auto& segment : segments) {
        const auto [entry, inserted] = indices.try_emplace(segment.speaker, side.labels.size());
        if (inserted) side.labels.push_back(segment.speaker);
        side.indexOfSegment.push_back(entry->second);
    }
    return side;
}

// The first frame at or after a bound: the nearest frame, halves rounding down.
double frameOf(double seconds, double frameStep) { return std::ceil(seconds / frameStep - 0.5); }

// Frames run from the rounded start up to, but not including, the rounded end. With a step of 0.5,
// a segment from 0.75 to 2.0 marks frames 1, 2 and 3. Overlapping segments of one speaker set the
// same flags, so they count once.
void markActivity(Side& side, const std::vector<DERSpeakerSegment>& segments, std::int64_t frames, double frameStep) {
    side.active.assign(side.labels.size(), std::vector<bool>(std::size_t(frames), false));
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& segment = segments[k];
        if (!(segment.start < segment.end)) continue;
        // Clamping comes before the cast, because a double outside the integer's range has no
        // defined conversion. A negative start becomes frame 0.
        const auto first = std::int64_t(std::clamp(frameOf(segment.start, frameStep), 0.0, double(frames)));
        const auto last = std::int64_t(std::clamp(frameOf(segment.end, frameStep), 0.0, double(frames)));
        auto& row = side.active[side.indexOfSegment[k]];
        for (std::int64_t f = first; f < last; ++f) row[std::size_t(f)] = true;
    }
}

std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t frames, double frameStep,
                             double collar) {
    std::vector<bool> scored(std::size_t(frames), true);
    // Without this return, a collar of 0 would still unscore a frame wherever a boundary falls
    // between two grid points, since the bounds round outwards.
    if (collar <= 0) return scored;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (double boundary : {segment.start, segment.end}) {
            // Outwards: down on the left, up on the right.
            const double first = std::clamp(std::floor((boundary - collar / 2) / frameStep), 0.0, double(frames));
            // With a step and a collar of 0.5, a boundary at 2.0 spans 1.75 to 2.25, or 3.5 to 4.5
            // frames, which unscores frames 3 and 4.
            const double last = std::clamp(std::ceil((boundary + collar / 2) / frameStep), 0.0, double(frames));
            for (auto f = std::int64_t(first); f < std::int64_t(last); ++f) scored[std::size_t(f)] = false;
        }
    }
    return scored;
}

void checkArguments(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                    double frameStep, double collar) {
    // The negated comparison also catches NaN, which fails every ordering test.
    if (!(frameStep > 0) || !std::isfinite(frameStep)) {
        throw std::invalid_argument(fmt::format("frame step {} is not a positive number of seconds", frameStep));
    }
    if (!(collar >= 0) || !std::isfinite(collar)) {
        throw std::invalid_argument(fmt::format("collar {} is not a non-negative number of seconds", collar));
    }
    for (const auto* segments : {&ref, &hyp}) {
        for (const auto& segment : *segments) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
                throw std::invalid_argument(fmt::format("segment of {} from {} to {} has a bound that is not finite",
                                                        segment.speaker, segment.start, segment.end));
            }
        }
    }
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    checkArguments(ref, hyp, frameStep, collar);
    Side reference = indexSpeakers(ref);
    Side hypothesis = indexSpeakers(hyp);
    double maxEnd = 0;
    for (const auto* segments : {&ref, &hyp}) {
        for (const auto& segment : *segments) maxEnd = std::max(maxEnd, segment.end);
    }
    // With no segments on either side the result is all zeros; the arguments have been checked by
    // then, so a bad step still throws.
    if (reference.labels.empty() && hypothesis.labels.empty()) return {};
    // The extra frame leaves room past the last bound: an end at 2.0 with a step of 0.5 gives 5
    // frames.
    const double frameCount = std::ceil(maxEnd / frameStep) + 1;
    // Tested as a double before the cast to an integer, so a quotient that overflowed to infinity
    // is refused here too.
    if (!(frameCount * double(reference.labels.size() + hypothesis.labels.size()) <= largestGrid)) {
        throw std::invalid_argument(
            fmt::format("{} frames of {} s are more than the scorer holds", frameCount, frameStep));
    }
    const auto frames = std::int64_t(frameCount);
    markActivity(reference, ref, frames, frameStep);
    markActivity(hypothesis, hyp, frames, frameStep);

    const std::size_t hypCount = hypothesis.labels.size(), refCount = reference.labels.size();
    std::vector<std::int64_t> overlap(hypCount * refCount, 0);
    std::int64_t best = 0;
    for (std::size_t h = 0; h < hypCount; ++h) {
        for (std::size_t r = 0; r < refCount; ++r) {
            std::int64_t count = 0;
            for (std::int64_t f = 0; f < frames; ++f) {
                count += hypothesis.active[h][std::size_t(f)] && reference.active[r][std::size_t(f)];
            }
            overlap[h * refCount + r] = count;
            best = std::max(best, count);
        }
    }
    // The solver gets a square table, so the smaller side is padded with cells of cost best, the
    // same as no overlap. A full assignment uses m cells, so the least total cost means the
    // largest total overlap. Two hypothesis speakers overlapping one reference speaker by 30 and
    // 50 frames give costs 20 and 0 beside padding of 50, and the second is matched.
    const std::size_t m = std::max(hypCount, refCount);
    std::vector<std::int64_t> cost(m * m, best);
    for (std::size_t h = 0; h < hypCount; ++h) {
        for (std::size_t r = 0; r < refCount; ++r) cost[h * m + r] = best - overlap[h * refCount + r];
    }
    const auto assigned = HungarianAssignment::solve(cost, std::int64_t(m));
    std::vector<std::int64_t> mapped(hypCount, -1);
    DERResult result;
    for (std::size_t h = 0; h < hypCount; ++h) {
        const std::int64_t r = assigned[h];
        // Drops pairings with a padding column and pairings that share no frame; such a speaker
        // stays at -1 and can never count as correct.
        if (r >= 0 && r < std::int64_t(refCount) && overlap[h * refCount + std::size_t(r)] > 0) {
            mapped[h] = r;
            result.mapping[hypothesis.labels[h]] = reference.labels[std::size_t(r)];
        }
    }

    // The collar affects just the error counts below; the matching above used all frames.
    const auto scored = collarMask(ref, frames, frameStep, collar);
    std::int64_t missed = 0, falseAlarm = 0, confused = 0, referenceFrames = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
        if (!scored[std::size_t(f)]) continue;
        std::int64_t activeRef = 0, activeHyp = 0, correct = 0;
        for (std::size_t r = 0; r < refCount; ++r) activeRef += reference.active[r][std::size_t(f)];
        for (std::size_t h = 0; h < hypCount; ++h) {
            if (!hypothesis.active[h][std::size_t(f)]) continue;
            ++activeHyp;
            if (mapped[h] >= 0 && reference.active[std::size_t(mapped[h])][std::size_t(f)]) ++correct;
        }
        missed += std::max<std::int64_t>(0, activeRef - activeHyp);
        falseAlarm += std::max<std::int64_t>(0, activeHyp - activeRef);
        // The mapping is one to one, so correct cannot exceed the smaller count and this stays
        // non-negative. With two reference speakers and one wrongly matched hypothesis speaker
        // active, the frame adds 1 missed, 1 confused and 2 reference frames.
        confused += std::min(activeRef, activeHyp) - correct;
        referenceFrames += activeRef;
    }
    result.miss = double(missed) * frameStep;
    result.falseAlarm = double(falseAlarm) * frameStep;
    result.confusion = double(confused) * frameStep;
    result.totalRefSpeech = double(referenceFrames) * frameStep;
    result.der = result.totalRefSpeech > 0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0;
    return result;
}

}  // namespace sonavel::DiarizationDER
