#pragma once
// The launch film (`quillbay --film --launch`): 73 seconds in seventeen beats, from a title
// card through a recording with a live transcript, the saved note, a typed search, an open
// note jumping to a later moment and the Use-with-AI window to a privacy and an end card,
// with captions over the panel; and its one-frame thumbnail. Its fixtures are data made
// from fixed constants and one clock value, so two renders with the same clock match.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json-value.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/ai/model/use-with-ai-model.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/store/status-document.hpp"
#include "transcription/live-transcript.hpp"

namespace quillbay::harness::LaunchFixtures {

struct Word {
    std::string text;
    double start = 0;
    double end = 0;
};
struct TimedLine {
    int speaker = 1;  // 1 at the microphone, 2 heard through the computer
    double start = 0;
    double end = 0;
    std::vector<Word> words;
};

// The conversation, each word's share of its line by its length.
const std::vector<TimedLine>& timed();
const std::vector<float>& quiet();
// The film's clock: LAUNCH_FILM_NOW seconds after 1970 when the whole text is a number,
// else the moment of first use. Read once.
std::chrono::system_clock::time_point now();
// The moment a clock text names: a finite number of seconds after 1970 and nothing else.
std::optional<std::chrono::system_clock::time_point> clockReading(const char* text);
// "yyyy-MM-dd-HHmm" of the moment minutesAgo before now, in the process's zone, "-" and the slug.
std::string id(double minutesAgo, const std::string& slug);
const std::string& recordedID();
const std::string& pricingID();
// A note's stored waveform: bars pairs of base-36 digits, levels 0 to 100.
std::string waveform(double seed, int bars, double busy);
// The sample notes, newest first; the recorded one first when included.
std::vector<platform::JsonValue> notes(bool includingRecorded);
// The store after and before the recording.
const StatusDocument& store();
const StatusDocument& storeBefore();

// The words shown t seconds into the conversation: each 0.35 s after it was spoken.
transcription::LiveTranscript transcript(double t);
std::vector<float> levels(double t);

// Posed libraries over the store, new on every call.
std::shared_ptr<Library> library(const std::string& query);
std::shared_ptr<Library> openPricing(double at, std::optional<Library::ToastMessage> toast);
// The pricing note's transcript as the store keeps it.
const std::string& pricingTranscript();
// The Use-with-AI window's content at the step and result, for the pricing note.
platform::ui::View useWithAI(UseWithAIModel::Step step, UseWithAIModel::Result result);

}  // namespace quillbay::harness::LaunchFixtures

namespace quillbay::harness::FilmHarness {

// One caption, fully shown from `from` + 0.3 to `to` − 0.3 seconds of film time.
struct Caption {
    std::string lead;
    std::optional<std::string> follow;
    double from = 0;
    double to = 0;
};

// 0 up to start, the ease-in-out curve over the next duration seconds, then 1.
double ramp(double t, double start, double duration);

// The full-frame cards, t seconds into a beat of `seconds`.
platform::ui::View titleCard(double t, double seconds);
platform::ui::View privacyCard(double t, double seconds);
platform::ui::View endCard(double t, double seconds);
// A transparent layer of the output's size with the captions shown at film time t.
platform::ui::View captionLayer(const std::vector<Caption>& captions, double t);
// The captions of the launch film.
const std::vector<Caption>& launchCaptions();
// The caption's opacity at t: its fade in times its fade out.
double captionOpacity(const Caption& caption, double t);

std::vector<Beat> launchScript();
std::vector<Beat> thumbnailScript();

}  // namespace quillbay::harness::FilmHarness
