#pragma once
// A people model put in a fixed state through its own interface, for the render harness and
// the tests of the people screens: over a voice service that answers with the pose's people
// and changes nothing, the switch in a defaults domain of its own, its scan started and its
// voice clip played, on a queue of its own that is drained while the model is put in its
// state and never after, so that what the model hands to its service afterwards comes back
// to nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillbay/library/model/people-model.hpp"

namespace quillbay::harness {

struct PeoplePose {
    bool enabled = false;
    std::vector<tarnwick::PersonSummary> summaries;
    std::map<std::string, std::vector<tarnwick::VoiceRef>> recognisedSpeakers;
    // Set: a scan of the model's own stands at this progress; it needs enabled.
    std::optional<pipeline::VoiceScanProgress> scan;
    // The recordings still to scan; above 0 only when enabled.
    std::int64_t pendingScanCount = 0;
    std::optional<std::string> openPersonID;
    std::optional<PeopleModel::Question> question;
    std::vector<tarnwick::UnknownVoice> unknownVoices;
    bool showsAllUnknownVoices = false;
    // The id of one of unknownVoices, whose clip plays and never ends.
    std::optional<std::string> playingVoiceID;
};

// Throws std::logic_error when the model's own calls do not reach the pose.
std::unique_ptr<PeopleModel> peopleInPose(const PeoplePose& pose);

}  // namespace quillbay::harness
