// Renaming one speaker in a voice folder of 2000 notes with 4 speakers each: every
// recognition session reads and decodes the whole folder, matches, and writes what
// changed. Against it, reading and decoding every voice file alone.

#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "support/support.hpp"
#include "tarnwick/voices/voice-recognition.hpp"

namespace {

const int described = benchreport::describe("reading and decoding every voice file alone (readEveryVoiceFile)",
                                              "median of 9 repetitions (the _median rows)",
                                              "1");

using namespace tarnwick;

class MemoryNoteNames : public NoteNames {
public:
    SpeakerNames::Map speakers(const std::string& noteID) override {
        auto it = names.find(noteID);
        return it == names.end() ? SpeakerNames::Map{} : it->second;
    }
    void setSpeakers(const std::string& noteID, const SpeakerNames::Map& speakers) override { names[noteID] = speakers; }
    std::map<std::string, SpeakerNames::Map> names;
};

struct Folder {
    testsupport::TemporaryFolder temporary;
    VoiceStore store{temporary / "voices", "~/quill"};
    MemoryNoteNames notes;

    Folder() {
        std::mt19937 random(1);
        std::normal_distribution<float> normal;
        // Twenty people; every note has four speakers near four of them.
        std::vector<std::vector<float>> people(20, std::vector<float>(256));
        for (auto& p : people) for (float& x : p) x = normal(random);
        PeopleFile file;
        for (int n = 0; n < 2000; ++n) {
            const std::string id = "2025-01-01-" + std::to_string(10000 + n);
            NoteVoices voices;
            for (int s = 1; s <= 4; ++s) {
                const auto& centre = people[(n * 4 + s) % people.size()];
                std::vector<float> embedding(256);
                for (std::size_t i = 0; i < 256; ++i) embedding[i] = centre[i] + 0.3f * normal(random);
                voices.speakers[s] = {.embedding = embedding, .seconds = 30, .channel = "mic"};
            }
            store.save(voices, id);
        }
    }
    static Folder& shared() {
        static Folder instance;
        return instance;
    }
};

void nameChanged(benchmark::State& state) {
    Folder& folder = Folder::shared();
    VoiceRecognition engine(folder.store, folder.notes, RecognitionEffects::live([](const std::string&) {}));
    int round = 0;
    for (auto _ : state) {
        const std::string name = round++ % 2 ? "Ann" : "Bea";
        folder.notes.names["2025-01-01-10000"] = {{1, name}};
        benchmark::DoNotOptimize(engine.nameChanged("2025-01-01-10000", 1, name, true));
    }
}

void readEveryVoiceFile(benchmark::State& state) {
    Folder& folder = Folder::shared();
    for (auto _ : state) benchmark::DoNotOptimize(folder.store.allVoices());
}

}  // namespace

// An iteration reads the whole folder, so a repetition holds only a few: the median of nine
// repetitions stands for each.
BENCHMARK(readEveryVoiceFile)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(nameChanged)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
