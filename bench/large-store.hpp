#pragma once
// A big note store for the benchmarks that read one: meeting notes with front matter of every
// common field and a 40-line transcript each, spread over a year.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/support.hpp"
#include "tarnwick/store/note.hpp"

namespace bench {

// Writes count notes under root/notes (each in its own folder, with its transcript); returns
// their ids in the order written.
inline std::vector<std::string> writeLargeStore(const std::filesystem::path& root, int count) {
    std::string transcript;
    for (int line = 0; line < 40; ++line) {
        transcript += fmt::format("[speaker {}] and then we went over the numbers for the quarter once more, line {}\n",
                                  line % 3, line);
    }
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        tarnwick::Note note;
        note.id = fmt::format("2024-{:02}-{:02}-{:02}{:02}-weekly-sync-{}", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i);
        note.type = "meeting";
        note.source = "hotkey";
        note.captured = tarnwick::NoteTimestamp::fromISO(
            fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}+01:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 59));
        note.title = fmt::format("Weekly sync {} — planning, hiring and the roadmap", i);
        note.sourceUUID = fmt::format("{:08X}-1F2E-4D3C-8B7A-{:012X}", i, i * 7919);
        note.engine = "nemotron";
        note.quality = "verified";
        note.durationSec = 1800.5 + i;
        note.transcript = "notes/" + note.id + "/" + note.id + ".txt";
        note.media = "notes/" + note.id + "/" + note.id + ".m4a";
        note.people = {"Ana Ruiz", "Bo Chen"};
        note.topics = {"planning", "hiring"};
        note.speakers = {{1, "Ana Ruiz"}, {2, "Bo Chen"}};
        note.actionItems = {{"Send the minutes", "2024-06-01", "open", {}}};
        note.body = "Notes taken during the call.\n";
        const auto folder = root / "notes" / note.id;
        std::filesystem::create_directories(folder);
        testsupport::writeFile(folder / (note.id + ".md"), note.toMarkdown());
        testsupport::writeFile(folder / (note.id + ".txt"), transcript);
        ids.push_back(note.id);
    }
    return ids;
}

}  // namespace bench
