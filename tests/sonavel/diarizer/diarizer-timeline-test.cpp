/*
 * Feeds speech probabilities to DiarizerTimeline and checks the speaker segments it derives from
 * them. Probabilities come frame by frame with one value for each slot, split into finalized
 * frames, which stay, and tentative ones, which the next chunk replaces. Runs still open at the
 * end of a chunk are carried in the scratches, so segments can span chunks, and snapshots save
 * that state for rollbacks. The tests go from single chunks to random streams compared with
 * rebuilds, then to storage limits, rejected input and speaker changes. The last one covers the
 * plain records the timeline is built from.
 */
#include "sonavel/diarizer/diarizer-timeline.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

// A segment reduced to what the tests compare. DiarizerSegment's own equality ignores the
// activity, so comparing those directly would miss a wrong average. The end frame is exclusive.
struct Seg {
    std::int64_t slot, start, end;
    float activity;
    bool operator==(const Seg& other) const {
        // Activities are averages of floats, so they may differ by rounding. A NaN activity equals
        // nothing, not even another NaN, and so fails a comparison.
        return slot == other.slot && start == other.start && end == other.end &&
               std::abs(activity - other.activity) <= 1e-6f;
    }
};

// GoogleTest uses this to print segments readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Seg& s) {
    return out << "slot " << s.slot << " [" << s.start << ", " << s.end << ") " << s.activity;
}

// Leaves out the ids, which differ even between equal segments, and the finalized flag, which has
// to be checked separately where it matters.
std::vector<Seg> plain(const std::vector<DiarizerSegment>& segments) {
    std::vector<Seg> out;
    for (const auto& s : segments) out.push_back({s.speakerIndex, s.startFrame, s.endFrame, s.activity});
    return out;
}

DiarizerTimelineConfig configWith(std::int64_t speakers, float onset, float offset, std::int64_t onsetPad = 0,
                                  std::int64_t offsetPad = 0, std::int64_t minOn = 0, std::int64_t minOff = 0) {
    // Pads and minimum lengths are zero unless a test asks for them, so that segments follow the
    // thresholds directly. The activity type and the storage limit keep their defaults. A frame
    // lasts 80 ms.
    auto config = DiarizerTimelineConfig::defaultConfig(speakers, 0.08f);
    config.onsetThreshold = onset;
    config.offsetThreshold = offset;
    config.onsetPadFrames = onsetPad;
    config.offsetPadFrames = offsetPad;
    config.minFramesOn = minOn;
    config.minFramesOff = minOff;
    return config;
}

// A run starts above the onset threshold and lasts while values are at or above the offset. In the
// worked example the runs [1, 3) and [5, 6) meet a minimum length of 2, so the second is dropped
// and the first is padded to [0, 5). With a second run [5, 8) the padded pieces [0, 5) and [4, 10)
// join into [0, 10). That one ends too near the last of the 16 frames to be settled and stays
// tentative.
TEST(DiarizerTimelineTest, SegmentsOfOneChunk) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        DiarizerTimelineConfig config;
        std::vector<float> finalized, tentative;
        std::vector<Seg> finalizedSegments, tentativeSegments;
    };
    // In the two-slot case values alternate between the slots: slot 0 reads 0.7, 0.5, 0.45, 0.3
    // and slot 1 reads 0.1, 0.9, 0.9, 0.2. Slot 0's tentative run is one frame long, below the
    // minimum of 2, so it isn't shown.
    const Case cases[] = {
        {"two runs", configWith(1, 0.5f, 0.5f), {0.1f, 0.9f, 0.9f, 0.2f, 0.8f, 0.1f}, {},
         {{0, 1, 3, 0.9f}, {0, 4, 5, 0.8f}}, {}},
        {"thresholds are strict for onset and loose for offset", configWith(1, 0.5f, 0.5f), {0.5f, 0.6f, 0.5f, 0.49f}, {},
         {{0, 1, 3, 0.55f}}, {}},
        {"two slots with a short tentative run", configWith(2, 0.6f, 0.4f, 0, 0, 2),
         {0.7f, 0.1f, 0.5f, 0.9f, 0.45f, 0.9f, 0.3f, 0.2f}, {0.9f, 0.1f},
         {{0, 0, 3, (0.7f + 0.5f + 0.45f) / 3}, {1, 1, 3, 0.9f}}, {}},
        {"worked example", configWith(1, 0.5f, 0.5f, 1, 2, 2, 3),
         {0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 5, 0.9f}}, {}},
        {"worked example, longer run stays pending", configWith(1, 0.5f, 0.5f, 1, 2, 2, 3),
         {0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {},
         {{0, 0, 10, 4.5f / 5}}},
        {"not a number ends a run and never starts one", configWith(1, 0.5f, 0.5f), {0.9f, nan, nan, 0.9f, 0.1f}, {},
         {{0, 0, 1, 0.9f}, {0, 3, 4, 0.9f}}, {}},
        {"only tentative frames", configWith(1, 0.5f, 0.5f), {}, {0.1f, 0.9f, 0.9f}, {}, {{0, 1, 3, 0.9f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerTimeline timeline(c.config);
        const auto update = timeline.addPredictions(c.finalized, c.tentative);
        EXPECT_EQ(plain(update.finalizedSegments), c.finalizedSegments);
        EXPECT_EQ(plain(update.tentativeSegments), c.tentativeSegments);
        // Counts frames and not values, so eight values for two slots are four frames. Tentative
        // frames don't count.
        EXPECT_EQ(timeline.numFinalizedFrames(), std::int64_t(c.finalized.size()) / c.config.numSpeakers);
    }
}

TEST(DiarizerTimelineTest, TentativeSegmentsAreReplacedByEveryChunk) {
    DiarizerTimeline timeline(configWith(1, 0.5f, 0.5f));
    auto first = timeline.addPredictions(std::vector<float>{0.9f, 0.9f}, std::vector<float>{0.9f});
    EXPECT_TRUE(first.finalizedSegments.empty());
    EXPECT_EQ(plain(first.tentativeSegments), (std::vector<Seg>{{0, 0, 3, 0.9f}}));
    // The pointer is kept across the next chunk, so the later checks also show that the timeline
    // updates the same speaker object and doesn't replace it.
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 1u);
    // Frame 2 was tentative before and now arrives as finalized. It must replace the guess, not
    // follow it: the segment ends at 3 and not at 4.
    auto second = timeline.addPredictions(std::vector<float>{0.9f, 0.1f}, {});
    EXPECT_EQ(plain(second.finalizedSegments), (std::vector<Seg>{{0, 0, 3, 0.9f}}));
    EXPECT_TRUE(second.tentativeSegments.empty());
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    EXPECT_EQ(plain(speaker->finalizedSegments()), (std::vector<Seg>{{0, 0, 3, 0.9f}}));

    // With nothing new, speech in progress still shows as tentative.
    DiarizerTimeline open(configWith(1, 0.5f, 0.5f));
    open.addPredictions(std::vector<float>{0.9f, 0.9f}, {});
    EXPECT_EQ(plain(open.addPredictions({}, {}).tentativeSegments), (std::vector<Seg>{{0, 0, 2, 0.9f}}));
}

// The pending segment [0, 10) of the worked example settles once a later chunk's limit passes it.
TEST(DiarizerTimelineTest, APendingSegmentSettlesInALaterChunk) {
    DiarizerTimeline timeline(configWith(1, 0.5f, 0.5f, 1, 2, 2, 3));
    timeline.addPredictions(std::vector<float>{0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f,
                                               0.1f, 0.1f, 0.1f, 0.1f},
                            {});
    // Four silent frames move the limit past frame 10. The activity is 4.5 / 5, the mean over the
    // five speech frames; the padding and the bridged gap between the runs don't lower it.
    const auto later = timeline.addPredictions(std::vector<float>(4, 0.1f), {});
    EXPECT_EQ(plain(later.finalizedSegments), (std::vector<Seg>{{0, 0, 10, 4.5f / 5}}));
}

// Random probabilities fed chunk by chunk with random splits give what one rebuild gives.
TEST(DiarizerTimelineTest, ChunkByChunkEqualsOneRebuild) {
    // A fixed seed keeps the trials the same from run to run, so a failing trial number can be
    // looked at again.
    std::mt19937 generator(29);
    std::uniform_real_distribution<float> probability(0, 1);
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE(trial);
        const std::int64_t n = 1 + trial % 4;
        // The remainders have different periods, so the settings combine differently from trial to
        // trial. Trial 7 has 4 slots, pads of 1 and 2 frames, a minimum run of 3, a minimum gap of
        // 3, and logits as its activity type.
        auto config = configWith(n, 0.55f, 0.45f, trial % 3, (trial / 3) % 3, trial % 4, (trial / 2) % 5);
        config.activityType = trial % 2 ? DiarizerActivityType::logits : DiarizerActivityType::sigmoids;
        // Every fifth trial keeps only the last 7 frames. Longer segments must still come out
        // right, so they can't depend on the stored probabilities.
        if (trial % 5 == 0) config.maxStoredFrames = 7;
        const std::size_t frames = 50 + generator() % 300;
        std::vector<float> all(frames * std::size_t(n));
        // Runs, not noise: each slot flips between speech and silence now and then.
        for (std::int64_t s = 0; s < n; ++s) {
            bool on = false;
            for (std::size_t f = 0; f < frames; ++f) {
                if (generator() % 9 == 0) on = !on;
                // Speech ranges from 0.4 to 1 and silence from 0 to 0.6. Both ranges reach across
                // the thresholds 0.45 and 0.55, so runs also break or begin by chance within a
                // phase.
                all[f * std::size_t(n) + std::size_t(s)] = on ? 0.4f + 0.6f * probability(generator) : 0.6f * probability(generator);
            }
        }

        DiarizerTimeline streamed(config);
        std::vector<Seg> streamedFinal;
        std::size_t done = 0;
        while (done < frames) {
            // Zero is possible, which makes a chunk with only tentative frames or with none at
            // all. The loop still ends, because later draws move it on.
            const std::size_t take = std::min<std::size_t>(frames - done, generator() % 20);
            const std::size_t ahead = std::min<std::size_t>(frames - done - take, generator() % 8);
            const auto finalized = std::span(all).subspan(done * std::size_t(n), take * std::size_t(n));
            // Tentative frames are guesses: sometimes the truth, sometimes noise.
            std::vector<float> tentative(all.begin() + std::ptrdiff_t((done + take) * std::size_t(n)),
                                         all.begin() + std::ptrdiff_t((done + take + ahead) * std::size_t(n)));
            if (generator() % 2) {
                for (float& p : tentative) p = probability(generator);
            }
            const auto update = streamed.addPredictions(finalized, tentative);
            done += take;
            const auto stream = plain(update.finalizedSegments);
            streamedFinal.insert(streamedFinal.end(), stream.begin(), stream.end());

            // The tentative view equals a rebuild over everything finalized so far.
            DiarizerTimeline rebuilt(config);
            const auto whole = rebuilt.rebuild(std::span(all).first(done * std::size_t(n)), tentative, false, false);
            EXPECT_EQ(plain(update.tentativeSegments), plain(whole.tentativeSegments));
            // Equal segments alone wouldn't show that the carried state is right. If the scratches
            // match as well, the next chunk starts from the same point on both sides.
            EXPECT_EQ(streamed.scratches(), rebuilt.scratches());
            EXPECT_EQ(streamed.finalizedPredictions(), rebuilt.finalizedPredictions());
        }
        DiarizerTimeline rebuilt(all, config, false);
        // The timeline was already filled by its constructor. The rebuild has to discard that
        // result first, or the speakers compared below would hold each segment twice.
        auto whole = plain(rebuilt.rebuild(all, {}, false, false).finalizedSegments);
        auto bySlot = [](const Seg& a, const Seg& b) { return a.slot != b.slot ? a.slot < b.slot : a.start < b.start; };
        // The stream yields segments chunk by chunk, mixing the slots, whereas the rebuild lists
        // them by slot and then by start. Only the streamed list is sorted, so the order of the
        // rebuild is checked too.
        std::stable_sort(streamedFinal.begin(), streamedFinal.end(), bySlot);
        EXPECT_EQ(streamedFinal, whole);
        for (const auto& [slot, speaker] : rebuilt.speakers()) {
            ASSERT_TRUE(streamed.speakers().contains(slot));
            EXPECT_EQ(plain(streamed.speakers().at(slot)->finalizedSegments()), plain(speaker->finalizedSegments()));
        }
        EXPECT_EQ(streamed.numFinalizedFrames(), std::int64_t(frames));
    }
}

TEST(DiarizerTimelineTest, StoredFramesAndProbabilities) {
    auto config = configWith(2, 0.5f, 0.5f);
    // The limit is in frames, so two slots keep four values. Of the three finalized frames the
    // first is dropped from storage but still counted.
    config.maxStoredFrames = 2;
    DiarizerTimeline timeline(config);
    timeline.addPredictions(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, std::vector<float>{0.7f, 0.8f});
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.3f, 0.4f, 0.5f, 0.6f}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    // Frames are numbered from the start of the timeline, not of the storage. Frame 0 was dropped,
    // frame 3 is only tentative and slot 2 doesn't exist: all three give NaN, not an error.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 0)));
    EXPECT_EQ(timeline.probability(0, 1), 0.3f);
    EXPECT_EQ(timeline.probability(1, 2), 0.6f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 3)));
    EXPECT_TRUE(std::isnan(timeline.probability(2, 2)));
    EXPECT_EQ(timeline.tentativeProbability(1, 3), 0.8f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 2)));
    EXPECT_EQ(timeline.numFrames(), 4);
    EXPECT_FLOAT_EQ(timeline.duration(), 0.32f);

    // The tentative frame 3 becomes final and pushes out frame 1, which leaves frames 2 and 3 in
    // storage.
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.5f, 0.6f, 0.7f, 0.8f}));

    // With a limit of zero no probability is kept, but the frame count must still advance, since
    // segment positions depend on it.
    config.maxStoredFrames = 0;
    DiarizerTimeline none(config);
    none.addPredictions(std::vector<float>{0.9f, 0.9f}, {});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 1);
    EXPECT_TRUE(std::isnan(none.probability(0, 0)));
}

TEST(DiarizerTimelineTest, MisalignedListsAndBrokenPreconditionsChangeNothing) {
    DiarizerTimeline timeline(configWith(3, 0.5f, 0.5f));
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0.1f, 0.1f});
    // Taken with an open run in slot 0 and one tentative frame, so there is state of every kind
    // that a failed call could damage.
    const auto before = timeline.takeSnapshot();
    try {
        timeline.addPredictions({}, std::vector<float>(7, 0.9f));
        FAIL();
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::misalignedTentativePredictions);
        EXPECT_EQ(error.length(), 7);
        EXPECT_EQ(error.speakerCount(), 3);
        EXPECT_STREQ(error.what(), "The number of tentative predictions (7) isn't a multiple of the speaker count (3).");
    }
    EXPECT_EQ(DiarizerTimelineError(DiarizerTimelineError::Case::misalignedFinalizedPredictions, 7, 2).description(),
              "The number of finalized predictions (7) isn't a multiple of the speaker count (2).");
    // A rebuild replaces everything, so it has to check the lengths before it clears anything: 4
    // values don't divide by 3 slots.
    EXPECT_THROW(timeline.rebuild(std::vector<float>(4, 0.1f), {}, true, false), DiarizerTimelineError);
    // Six values are two frames for three slots, but the chunk claims five. Its values divide
    // evenly, so only a comparison with the stated frame count finds the mismatch.
    DiarizerChunkResult lying{1, std::vector<float>(6, 0.9f), 5, {}, 0};
    EXPECT_THROW(timeline.addChunk(lying), std::invalid_argument);
    // A negative slot is a broken precondition and throws, unlike a slot beyond the last one,
    // which gives NaN.
    EXPECT_THROW(timeline.probability(-1, 0), std::invalid_argument);
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);

    EXPECT_THROW(DiarizerTimeline(configWith(0, 0.5f, 0.5f)), std::invalid_argument);
    auto negative = configWith(1, 0.5f, 0.5f);
    negative.maxStoredFrames = -1;
    EXPECT_THROW(DiarizerTimeline{negative}, std::invalid_argument);
    // The snapshot has state for three slots, so it can't be used with a configuration for two,
    // neither to construct a timeline nor to roll one back.
    EXPECT_THROW(DiarizerTimeline(before, configWith(2, 0.5f, 0.5f)), std::invalid_argument);
    DiarizerTimeline two(configWith(2, 0.5f, 0.5f));
    EXPECT_THROW(two.rollback(before, false), std::invalid_argument);
    EXPECT_THROW(DiarizerChunkResult{}.probability(-1, 0, 1), std::invalid_argument);
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(5, 0.1f), configWith(2, 0.5f, 0.5f), true), DiarizerTimelineError);
}

TEST(DiarizerTimelineTest, SnapshotsRollbacksAndSpeakers) {
    DiarizerTimeline timeline(configWith(2, 0.5f, 0.5f));
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.9f, 0.1f}, {});
    timeline.upsertSpeaker(std::string("Ann"), 0);
    // Taken while slot 0 is in the middle of a run, so a restored timeline has to be able to
    // finish that run.
    const auto snapshot = timeline.takeSnapshot();
    timeline.addPredictions(std::vector<float>{0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker(std::string("Bea"), 0);
    ASSERT_TRUE(timeline.speakers().contains(1));

    // Frames and open runs go back to the snapshot, while the speakers stay as they are now. The
    // snapshot isn't used up: the second rollback and the restored timelines below start from it
    // again.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Bea");  // kept
    EXPECT_TRUE(timeline.speakers().contains(1));  // added after the snapshot, kept with its segments
    EXPECT_EQ(timeline.speakers().at(1)->finalizedSegmentCount(), 1u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);

    // Now the speakers go back as well, so the old name returns and the speaker that appeared
    // later is gone.
    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");
    EXPECT_FALSE(timeline.speakers().contains(1));
    EXPECT_EQ(timeline.scratches(), snapshot.scratches);

    // A restored timeline continues exactly as the original does.
    DiarizerTimeline restored(snapshot, configWith(2, 0.5f, 0.5f));
    // Slot 0 speaks for one more frame and closes the run begun before the snapshot as [0, 3).
    // Slot 1 speaks in frames 2 and 3 and gives [2, 4).
    const std::vector<float> more = {0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f};
    EXPECT_EQ(plain(restored.addPredictions(more, {}).finalizedSegments),
              plain(timeline.addPredictions(more, {}).finalizedSegments));
    // The restored timeline makes speakers of its own with new ids, so ids can't be used to match
    // speakers across the two timelines.
    EXPECT_NE(restored.speakers().at(0)->id(), timeline.speakers().at(0)->id());

    auto noStore = configWith(2, 0.5f, 0.5f);
    // Segments are still worked out and returned in each update, but the timeline keeps none and
    // creates no speakers for them.
    noStore.storeSegments = false;
    DiarizerTimeline bare(snapshot, noStore);
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.numFinalizedFrames(), 2);
    const auto update = bare.addPredictions(more, {});
    EXPECT_FALSE(update.finalizedSegments.empty());
    EXPECT_FALSE(bare.hasSegments());
}

TEST(DiarizerTimelineTest, UpsertingAndRemovingSpeakers) {
    DiarizerTimeline timeline(configWith(2, 0.5f, 0.5f));
    timeline.upsertSpeaker(std::string("Ann"), 0);
    // Without an index the speaker gets the free slot, here 1. When all slots are taken, or the
    // index is beyond the last slot, the result is null and nothing is added.
    EXPECT_EQ(timeline.upsertSpeaker(std::string("Bea"))->index(), 1);
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Cy")));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Cy"), 2));
    // An absent name for an occupied slot clears the name it had, and the description falls back
    // to the slot number.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0)->name(), std::nullopt);
    EXPECT_EQ(timeline.speakers().at(0)->description(), "Speaker 0");

    const auto scratches = timeline.scratches();
    // A slot outside the range returns null and must leave the open runs of the valid slots alone.
    EXPECT_FALSE(timeline.removeSpeaker(2, true));
    EXPECT_EQ(timeline.scratches(), scratches);
    EXPECT_EQ(timeline.removeSpeaker(1, false)->name(), "Bea");
    EXPECT_FALSE(timeline.speakers().contains(1));
}

TEST(DiarizerTimelineTest, UpsertWithTransferMovesTheOpenSegment) {
    DiarizerTimeline timeline(configWith(1, 0.5f, 0.5f));
    // Gives a closed segment [0, 1) and an open run that begins at frame 2 and includes the
    // tentative frame 4, so one speaker holds both kinds when it is replaced.
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.9f, 0.9f}, std::vector<float>{0.9f});
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(plain(old->tentativeSegments()), (std::vector<Seg>{{0, 2, 5, 0.9f}}));
    // Created with index 7 on purpose: the timeline must overwrite that with the slot the speaker
    // is put in.
    auto incoming = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), 7, std::string("Dee"));
    EXPECT_EQ(timeline.upsertSpeaker(incoming, 0, true), incoming);
    EXPECT_EQ(incoming->index(), 0);
    EXPECT_EQ(plain(incoming->tentativeSegments()), (std::vector<Seg>{{0, 2, 5, 0.9f}}));
    EXPECT_EQ(plain(old->finalizedSegments()), (std::vector<Seg>{{0, 0, 1, 0.9f}}));  // the closed one stays
    EXPECT_TRUE(timeline.scratches()[0].speaking);
    // The open speech continues under the new speaker.
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f}, {});
    EXPECT_EQ(plain(incoming->finalizedSegments()), (std::vector<Seg>{{0, 2, 5, 0.9f}}));

    // Without transfer the open run is dropped.
    auto other = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), 0);
    DiarizerTimeline fresh(configWith(1, 0.5f, 0.5f));
    fresh.addPredictions(std::vector<float>{0.9f, 0.9f}, {});
    fresh.upsertSpeaker(other, 0, false);
    // The slot's state is back to its initial value. Otherwise the silent frame that follows would
    // close [0, 2) and credit it to the new speaker.
    EXPECT_EQ(fresh.scratches()[0], DiarizerTimeline::SegmentScratch{});
    EXPECT_TRUE(fresh.addPredictions(std::vector<float>{0.1f}, {}).finalizedSegments.empty());
}

TEST(DiarizerTimelineTest, FinalizeResetAndRebuild) {
    DiarizerTimeline timeline(configWith(1, 0.5f, 0.5f));
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f}, std::vector<float>{0.9f, 0.9f});
    // Finalizing stores the run that was still open as well, but leaves its isFinalized flag
    // false. The second segment, [2, 4), therefore counts among the finalized ones and can still
    // be told apart.
    timeline.finalize();
    const auto speaker = timeline.speakers().at(0);
    const auto finalized = speaker->finalizedSegments();
    ASSERT_EQ(finalized.size(), 2u);
    EXPECT_FALSE(finalized[1].isFinalized);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);

    timeline.upsertSpeaker(std::string("Ann"), 0);
    // The predicate decides which speakers stay. The one kept loses its segments, and the frame
    // count starts at zero again.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());

    // The update describes the input as it came, with two finalized frames, one tentative frame
    // and a tentative segment. The timeline itself then goes further: all three frames count as
    // finalized and the segment is stored.
    const auto update = timeline.rebuild(std::vector<float>{0.9f, 0.9f}, std::vector<float>{0.9f}, true, true);
    EXPECT_EQ(plain(update.tentativeSegments), (std::vector<Seg>{{0, 0, 3, 0.9f}}));
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 2);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 1);
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    EXPECT_EQ(timeline.speakers().at(0)->finalizedSegmentCount(), 1u);
}

TEST(DiarizerTimelineRecordsTest, ConfigurationsAndSegments) {
    // Seconds become whole frames of 0.08 s: 0.2 s is 2.5 frames and gives 3, and 0.12 s is 1.5
    // frames and gives 2.
    const auto seconds = DiarizerTimelineConfig::fromSeconds({.onsetPadSeconds = 0.2f, .offsetPadSeconds = 0.12f});
    EXPECT_EQ(seconds.numSpeakers, 1);
    EXPECT_EQ(seconds.frameDurationSeconds, 0.08f);
    EXPECT_EQ(seconds.onsetPadFrames, 3);
    EXPECT_EQ(seconds.offsetPadFrames, 2);
    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault(), DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // Seconds can't be converted into frames that last no time, so this throws instead of dividing
    // by zero.
    EXPECT_THROW(DiarizerTimelineConfig::defaultConfig(1, 0.0f).setMinDurationOn(1.0f), std::invalid_argument);

    // The logit is log(p / (1 - p)), which is log 1 = 0 at 0.5. Inputs of 0 and 1 would give
    // infinities and spoil every average they enter, so they are clamped first. NaN passes
    // through.
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.5f), 0.0f);
    // About ±13.8 from the clamped values, in 32-bit arithmetic.
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 1.0f), std::log(0.999999f / (1.0f - 0.999999f)));
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.0f), std::log(0.000001f / (1.0f - 0.000001f)));
    EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, 1.0f), 13.8, 0.05);
    EXPECT_TRUE(std::isnan(evaluateActivity(DiarizerActivityType::logits, std::nanf(""))));

    const DiarizerSegment a(0, 5, 9, true, 0.08f, 0.1f), b(0, 5, 9, false, 0.08f, 0.7f);
    // Segments are equal when slot and frames agree, whatever their finalized flag, activity or
    // id.
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a < DiarizerSegment(0, 5, 10, true, 0.08f));
    EXPECT_TRUE(a < DiarizerSegment(1, 5, 9, true, 0.08f));
    // Segments that only touch count as overlapping, although the end frame is exclusive. A gap of
    // a single frame separates them.
    EXPECT_TRUE(DiarizerSegment(0, 0, 4, true, 1).overlaps(DiarizerSegment(0, 4, 8, true, 1)));
    EXPECT_FALSE(DiarizerSegment(0, 0, 4, true, 1).overlaps(DiarizerSegment(0, 5, 8, true, 1)));
    DiarizerSegment wide(0, 2, 10, true, 1, 0.5f);
    // The activity is weighted by length, 8 frames at 0.5 and 4 at 0.9, which gives 7.6 / 12,
    // about 0.63. Frames 2 and 3 lie in both segments and count twice, so the divisor is 12
    // although the result spans 10 frames.
    wide.absorb(DiarizerSegment(0, 0, 4, true, 1, 0.9f));
    EXPECT_EQ(wide.startFrame, 0);
    EXPECT_EQ(wide.endFrame, 10);
    EXPECT_FLOAT_EQ(wide.activity, (0.5f * 8 + 0.9f * 4) / 12);
    DiarizerSegment empty(0, 3, 3, true, 1, 0.5f);
    // Both lengths are zero, so there is no weight to divide by. The activity becomes 0 and not
    // NaN.
    empty.absorb(DiarizerSegment(0, 3, 3, true, 1, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(DiarizerSegment::fromTimes(2, 0.2f, 0.4f, true, 0.08f).startFrame, 3);
    EXPECT_EQ(DiarizerSegment(2, 0, 1, true, 1).speakerLabel(), "Speaker 2");

    DiarizerSpeaker speaker(platform::Uuid::random(), 2);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.append(DiarizerSegment(2, 1, 3, true, 1));
    speaker.append(DiarizerSegment(2, 8, 9, false, 1));
    // The last segment starts exactly at 8, so the condition fails and nothing is removed. The
    // next call still finds it.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame > 8; }));
    EXPECT_EQ(speaker.popLast()->startFrame, 8);
    EXPECT_EQ(speaker.popLast()->startFrame, 1);
    EXPECT_FALSE(speaker.popLast());

    const DiarizerChunkResult chunk{10, {0.1f, 0.2f}, 1, {0.3f, 0.4f}, 1};
    // The arguments are slot, frame within the chunk and number of slots. A slot or frame outside
    // the chunk gives 0 here, whereas the timeline's own lookup gives NaN.
    EXPECT_EQ(chunk.probability(1, 0, 2), 0.2f);
    EXPECT_EQ(chunk.probability(0, 1, 2), 0.0f);
    EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(0, 0, 2), 0.3f);
    // Tentative frames follow the finalized ones: the chunk starts at frame 10 and has one
    // finalized frame, so they begin at 11.
    EXPECT_EQ(chunk.tentativeStartFrame(), 11);
}

}  // namespace
}  // namespace sonavel
