/*
 * Runs one channel of an audio file through the channel analyzer and reports speakers, airtime,
 * turns and segments as a verdict, with optional text files of the results. The samples are read
 * on the calling thread and moved into a worker, which prepares the analyzer, feeds it small
 * chunks and puts its final result into a handoff. The calling thread meanwhile runs the main
 * queue until that result arrives or the deadline passes. Reading, building the analyzer and
 * printing go through the effects passed in, so a caller can replace them.
 */
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pipeline/channel-analyzer.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/files/files.hpp"
#include "quillbay/checks/handoff.hpp"
#include "quillbay/checks/self-test.hpp"
#include "transcription/diarizer-audio.hpp"
#include "transcription/speaker-turn-cleanup.hpp"

namespace quillbay::SelfTest {

namespace fs = std::filesystem;
using platform::JsonValue;
using Clock = std::chrono::steady_clock;

namespace {

// The step at which samples are fed; the last chunk of a file may be shorter.
constexpr std::size_t analysisChunk = 1600;  // 0.1 s
constexpr double analysisDeadlineSeconds = 7200;

// Halves round away from zero: 12.34 becomes 123.4, then 123, then 12.3.
double roundedToTenths(double seconds) {
    return std::round(seconds * 10) / 10;
}

// Whether the text landed in full at the path.
bool writeText(const std::string& path, const std::string& text) {
    // An exception from the write becomes false here, so one unwritable path does not stop the
    // other files from being tried.
    try {
        platform::writeFileAtomically(path, text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The real effects: the shared main queue, the channel read at the sample rate that the reported
// seconds are computed with, and a new analyzer for each call of the factory.
AnalysisEffects AnalysisEffects::live() {
    AnalysisEffects live;
    live.mainQueue = &platform::MainQueue::shared();
    live.readChannel = [](std::int64_t channel, const fs::path& file) {
        return transcription::DiarizerAudio::monoSamples(channel, file, throughputSampleRate);
    };
    live.makeAnalyzer = [](const std::string& prefix) { return std::make_unique<pipeline::ChannelAnalyzer>(prefix); };
    live.sleep = [](Clock::duration duration) { std::this_thread::sleep_for(duration); };
    live.console = Console::standardOutput();
    return live;
}

std::string rttmText(const std::string& fileID, const std::vector<transcription::SpeakerTurn>& turns) {
    // A blank inside a field would shift every field after it.
    std::string id = fileID;
    // The cast matters because isspace is undefined for negative values, which a plain char holds
    // for bytes above 127 where char is signed.
    for (char& c : id)
        if (std::isspace(static_cast<unsigned char>(c))) c = '_';
    std::string text;
    for (const auto& turn : turns)
        text += fmt::format("SPEAKER {} 1 {:.3f} {:.3f} <NA> <NA> spk{} <NA> <NA>\n", id, turn.start, turn.end - turn.start,
                            turn.speaker);
    // With no turns the text is a single newline, so the file written is never empty.
    return text.empty() ? "\n" : text;
}

// Start, end and text per line, and a lone newline when there are no segments. Times here have two
// decimals, against three in the turn lines.
std::string segmentListText(const std::vector<transcription::Segment>& segments) {
    std::string text;
    for (const auto& segment : segments) text += fmt::format("{:.2f} {:.2f} {}\n", segment.start, segment.end, segment.text);
    return text.empty() ? "\n" : text;
}

// Fails early when the channel cannot be read, and again when no result came before the deadline.
// The optional paths choose which files are written; the counts go into the verdict either way.
int analyzeFile(const std::string& path, std::int64_t channel, const std::optional<std::string>& rttm,
                const std::optional<std::string>& prunedRTTM, const std::optional<std::string>& segmentsPath,
                const AnalysisEffects& effects) {
    Verdict verdict;
    auto fail = [&](const std::string& text) { return effects.console.fail(verdict, text); };
    verdict.set("file", JsonValue::string(path));
    verdict.set("channel", JsonValue::integer(channel));
    auto samples = effects.readChannel(channel, fs::path(path));
    if (!samples) return fail(fmt::format("could not read channel {} of {}", channel, path));
    verdict.set("seconds", JsonValue::number(static_cast<double>(samples->size()) / throughputSampleRate));

    const Clock::time_point started = Clock::now();
    // Shared ownership lets the worker go on putting values after this function has timed out and
    // returned.
    auto problems = std::make_shared<Handoff<std::vector<std::string>>>();
    auto result = std::make_shared<Handoff<pipeline::ChannelAnalyzer::Final>>();
    // The closure owns the samples and its copies of the handoffs and the factory. Nothing in it
    // may refer to this function's locals, since a worker still busy at the end is detached, not
    // joined.
    Worker analysis([problems, result, make = effects.makeAnalyzer, samples = std::move(*samples)] {
        const std::unique_ptr<pipeline::ChannelAnalyzer> analyzer = make("");
        // Put before any audio is fed, so that problems met while preparing are reported even if
        // the analysis then times out.
        problems->put(analyzer->prepare().problems);
        for (std::size_t at = 0; at < samples.size(); at += analysisChunk) {
            // Clips the last chunk to the samples left: 4000 samples go in as 1600, 1600 and 800.
            const std::size_t end = std::min(samples.size(), at + analysisChunk);
            analyzer->ingest(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                samples.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        result->put(analyzer->finish());
    });
    // The main queue keeps running during the wait, so work posted to it is not held up by the
    // analysis.
    runLoopWait(*effects.mainQueue, [&] { return !result->has(); },
                secondsFromNow(analysisDeadlineSeconds));
    // Counted from before the worker started, so the time to prepare the analyzer is included.
    verdict.set("elapsed_seconds", JsonValue::number(std::chrono::duration<double>(Clock::now() - started).count()));
    JsonValue::Array problemList;
    // Nothing is there yet if preparing outlasted the deadline; the list is then reported empty.
    for (const std::string& problem : problems->get().value_or(std::vector<std::string>{}))
        problemList.push_back(JsonValue::string(problem));
    verdict.set("problems", JsonValue::array(std::move(problemList)));
    const std::optional<pipeline::ChannelAnalyzer::Final> final = result->get();
    if (!final) return fail("timed out");

    // Summed per speaker, so two turns of 2.0 s and 3.5 s by one speaker give 5.5. The map also
    // keeps the reported speakers in sorted order.
    std::map<std::string, double> airtime;
    double lastTurnEnd = 0, lastSegmentEnd = 0;
    for (const auto& turn : final->turns) {
        airtime[turn.speaker] += turn.end - turn.start;
        // The maximum, not the end of the last turn in the list, since turns may overlap; it stays
        // 0 when there are none.
        lastTurnEnd = std::max(lastTurnEnd, turn.end);
    }
    for (const auto& segment : final->segments) lastSegmentEnd = std::max(lastSegmentEnd, segment.end);
    JsonValue::Object rounded;
    for (const auto& [speaker, seconds] : airtime) rounded.emplace_back(speaker, JsonValue::number(roundedToTenths(seconds)));
    verdict.set("ok", JsonValue::boolean(true));
    verdict.set("speakers", JsonValue::integer(static_cast<std::int64_t>(airtime.size())));
    verdict.set("airtime_seconds", JsonValue::object(std::move(rounded)));
    verdict.set("turn_count", JsonValue::integer(static_cast<std::int64_t>(final->turns.size())));
    verdict.set("segment_count", JsonValue::integer(static_cast<std::int64_t>(final->segments.size())));
    verdict.set("last_turn_end", JsonValue::number(lastTurnEnd));
    verdict.set("last_segment_end", JsonValue::number(lastSegmentEnd));

    // A file asked for and not written fails the run, named in "error".
    std::vector<std::string> unwritten;
    if (segmentsPath && !writeText(*segmentsPath, segmentListText(final->segments))) unwritten.push_back(*segmentsPath);
    // Pruned with the analyzer's own floors and kept apart from the final turns, so both sets can
    // be counted and written.
    const std::vector<transcription::SpeakerTurn> pruned = transcription::SpeakerTurnCleanup::pruningSpuriousSpeakers(
        final->turns, pipeline::ChannelAnalyzer::pruningAbsoluteFloorSeconds, pipeline::ChannelAnalyzer::pruningRelativeFloor,
        false);
    std::set<std::string> survivors;
    for (const auto& turn : pruned) survivors.insert(turn.speaker);
    // The number of speakers left after pruning, not the number removed: three speakers with one
    // pruned give 2.
    verdict.set("speakers_pruned", JsonValue::integer(static_cast<std::int64_t>(survivors.size())));
    // The file name without folder or last extension; "talk one.wav" gives "talk one", which
    // rttmText then writes as "talk_one".
    const std::string fileID = fs::path(path).stem().string();
    if (rttm) {
        if (writeText(*rttm, rttmText(fileID, final->turns)))
            verdict.set("rttm", JsonValue::string(*rttm));
        else
            unwritten.push_back(*rttm);
    }
    if (prunedRTTM) {
        if (writeText(*prunedRTTM, rttmText(fileID, pruned)))
            verdict.set("pruned_rttm", JsonValue::string(*prunedRTTM));
        else
            unwritten.push_back(*prunedRTTM);
    }
    // Checked after all the writes, so the error names every path that failed, not just the first.
    if (!unwritten.empty()) {
        std::string names;
        for (const std::string& name : unwritten) names += (names.empty() ? "" : ", ") + name;
        return fail("could not write " + names);
    }
    return effects.console.finish(verdict, true);
}

}  // namespace quillbay::SelfTest
