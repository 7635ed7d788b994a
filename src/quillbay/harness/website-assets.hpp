#pragma once
// The product page's images from one sample note (`quillbay --render --website-assets
// --sample note.json --out DIR`): five stills of the panel, a social card and 216 frames of
// the panel telling one recording's story in 18 seconds at 12 frames a second. Every image
// is the real panel over a posed store of the sample and one companion note. Main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/json-value.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/recording/model/session.hpp"

namespace quillbay::harness {

// A sample the mode cannot draw from; what() names the key and what is wrong.
class SampleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WebsiteSample {
    struct Turn {
        std::string speaker;
        std::string text;
    };
    std::string noteId;
    std::string title;
    std::vector<Turn> turns;
    double duration = 0;        // seconds, positive
    std::vector<double> starts;  // seconds, at least one per turn

    // Reads the five keys, refusing a sample the texts and the timeline cannot be built
    // from: a key missing or of another type, fewer starts than turns, a duration that is
    // no positive number, a start that is no whole count of seconds from 0. Throws SampleError.
    static WebsiteSample read(const platform::JsonValue& json);

    // One line per turn, "[mm:ss] [speaker] text", joined by blank lines.
    std::string transcript() const;
    // The same in the labels the store writes and the note screen reads, "[speaker N]": a
    // speaker written "Speaker N" keeps N, any other takes the lowest number still free, in
    // order of first appearance, and is named by it.
    struct StoreTranscript {
        std::string text;
        std::map<std::int64_t, std::string> names;
    };
    StoreTranscript storeTranscript() const;
    // The turns' texts joined by single spaces.
    std::string preview() const;
    // The sample note captured at the moment, as the status document lists it.
    NoteRecord note(std::chrono::system_clock::time_point captured) const;
};

// The posed store and the two libraries over it, built once per run.
struct WebsiteStore {
    std::shared_ptr<Library> list;  // the notes screen
    std::shared_ptr<Library> note;  // the sample note open
    std::string noteTranscript;  // its transcript and speaker names as the store keeps them
    std::map<std::int64_t, std::string> noteSpeakers;
    std::string preview;
    WebsiteStore(const WebsiteSample& sample, std::chrono::system_clock::time_point now);
};

// The five stills in drawing order, each with a session of its own.
std::vector<Shot> websiteStills(const WebsiteStore& store);
// The shot of timeline frame j (0 to 215), at j / 12 seconds.
Shot websiteFrame(int j, const WebsiteSample& sample, const WebsiteStore& store);
constexpr int websiteFrameCount = 216;
// The stretch of the timeline whose frames all show one unchanging state and so one
// picture; none for the recording's frames, which all differ.
std::optional<int> stillStretch(int j);

// The 1200 × 630 card: the wordmark, the line and the pill over a soft orange glow.
platform::ui::View socialCard();
Drawn drawSocialCard(const std::filesystem::path& path);

// The whole mode; the process's arguments, the exit status.
int websiteAssets(const std::vector<std::string>& arguments);

}  // namespace quillbay::harness
