// Front matter through the store's own YAML reader and emitter (parse, then write back
// what was read), against libyaml parsing the same texts into events and emitting them
// again, in the same run. Items are notes.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include <fmt/format.h>
#include <yaml.h>

#include "tarnwick/store/note.hpp"
#include "tarnwick/yaml/yaml-emitter.hpp"
#include "tarnwick/yaml/yaml-reader.hpp"

namespace {

const int described = benchreport::describe("libyaml parsing and emitting the same texts (libyamlParseAndEmit)",
                                              "median of 9 repetitions (the _median rows)",
                                              "1");

constexpr int noteCount = 10000;

// The front matter (between the "---" lines) of 10,000 notes of every common field, some
// with text that needs quoting or is not ASCII.
const std::vector<std::string>& frontMatters() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (int i = 0; i < noteCount; ++i) {
            tarnwick::Note note;
            note.id = fmt::format("2024-{:02}-{:02}-{:02}{:02}-weekly-sync-{}", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i);
            note.type = "meeting";
            note.source = i % 3 == 0 ? "voice-memos" : "hotkey";
            note.captured = tarnwick::NoteTimestamp::fromISO(
                fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}+01:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 59));
            note.title = i % 4 == 0 ? fmt::format("Café review #{}: what's next — “plans”", i)
                                    : fmt::format("Weekly sync {} with the platform team", i);
            note.sourceUUID = fmt::format("{:08X}-1F2E-4D3C-8B7A-{:012X}", i, i * 7919);
            note.engine = "nemotron";
            note.quality = "verified";
            note.durationSec = 1800.5 + i;
            note.summary = i % 2 == 0 ? "" : "We agreed on the plan: ship the beta in May, then review.";
            note.transcript = "notes/" + note.id + "/" + note.id + ".txt";
            note.media = "notes/" + note.id + "/" + note.id + ".m4a";
            note.people = {"Ana Ruiz", "Bo Chen", "Zoë Ørsted"};
            note.topics = {"planning", "hiring", "yes"};
            note.speakers = {{1, "Ana Ruiz"}, {2, "Bo Chen"}};
            note.actionItems = {{"Send the minutes", "2024-06-01", "open", {}}, {"Book: the room", std::nullopt, "done", {}}};
            const std::string markdown = note.toMarkdown();
            const std::size_t start = markdown.find('\n') + 1;
            out.push_back(markdown.substr(start, markdown.find("\n---\n", start) + 1 - start));
        }
        return out;
    }();
    return texts;
}

// Each front matter through roundTrip, which gives the text written back.
template <class RoundTrip>
void parseAndEmitAll(benchmark::State& state, RoundTrip roundTrip) {
    const auto& texts = frontMatters();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& text : texts) {
            const std::string written = roundTrip(text);
            bytes += written.size();
            benchmark::DoNotOptimize(written.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(texts.size()));
    state.counters["bytesOut"] = double(bytes) / double(state.iterations());
}

void storeYamlParseAndEmit(benchmark::State& state) {
    parseAndEmitAll(state, [](const std::string& text) {
        return tarnwick::YAMLEmit::document(tarnwick::YAMLParse::mapping(text).reemitNode().pairs());
    });
}

int appendTo(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// libyaml's parser feeding its emitter event by event: the same parse and write-back
// without a tree in between.
std::string libyamlRoundTrip(const std::string& text) {
    std::string out;
    yaml_parser_t parser;
    yaml_emitter_t emitter;
    yaml_parser_initialize(&parser);
    yaml_emitter_initialize(&emitter);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_emitter_set_output(&emitter, appendTo, &out);
    yaml_emitter_set_unicode(&emitter, 1);
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) throw std::runtime_error("libyaml could not parse a front matter");
        done = event.type == YAML_STREAM_END_EVENT;
        if (!yaml_emitter_emit(&emitter, &event)) throw std::runtime_error("libyaml could not emit a front matter");
    }
    yaml_emitter_delete(&emitter);
    yaml_parser_delete(&parser);
    return out;
}

void libyamlParseAndEmit(benchmark::State& state) { parseAndEmitAll(state, libyamlRoundTrip); }

// An iteration is all 10,000 notes, so a repetition holds only one or two: the median of
// nine repetitions stands for each.
BENCHMARK(storeYamlParseAndEmit)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(libyamlParseAndEmit)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
