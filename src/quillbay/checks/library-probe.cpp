/*
 * Builds the text report in one pass. The short run resolves the store and the install folder and
 * hands them to the long one, which reads the status document, gives it to a Library built with
 * default effects, and then prints partly from the document and partly from the sections and
 * matches the Library derives. A failed status read ends the report early, so everything after it
 * can count on a document. Column widths are counted in grapheme clusters, not bytes.
 */
#include "quillbay/checks/library-probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "platform/time/time-zone.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay::LibraryProbe {

namespace {

// The steady clock is used because it never jumps when the system time is changed, so a measured
// span cannot come out negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first n characters of a text, whole characters only.
std::string firstCharacters(std::string_view text, std::size_t n) {
    std::string kept;
    std::size_t count = 0;
    for (std::string_view character : platform::graphemeClusters(text)) {
        // Compares before counting up, so with n = 2 the third cluster ends the loop, and n = 0
        // keeps nothing.
        if (count++ == n) break;
        kept += character;
    }
    return kept;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    // The separator is added only once text holds something, so a single item stands bare and an
    // empty list gives an empty string.
    for (const auto& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

}  // namespace

std::string fit(std::string_view text, std::size_t n) {
    const std::size_t length = platform::graphemeClusters(text).size();
    // This return also guards the subtraction below: past it length is at most n, so the unsigned
    // difference cannot wrap. With n = 5, "abcdef" becomes "abcde" and "abc" gains two spaces.
    if (length > n) return firstCharacters(text, n);
    return std::string(text) + std::string(n - length, ' ');
}

std::string responsible() {
    const auto folder = UpdatePoller::installFolder();
    return folder ? folder->string() : "(not a bundle)";
}

// Leaves the reader at its declared default, QuillCLI::status; the longer overload accepts another
// one.
int run(const std::string& query, std::ostream& out) { return run(query, QuillStore::resolve(), responsible(), out); }

int run(const std::string& query, const QuillStore& store, const std::string& responsibleFolder, std::ostream& out,
        const StatusReader& read) {
    const auto line = [&out](std::string_view text) { out << text << '\n'; };
    line("store root      " + store.root.string());
    line(std::string("from QUILL_HOME ") + (store.fromEnvironment ? "true" : "false"));
    line("reader          Tarnwick.Status (in process)");
    line("responsible     " + responsibleFolder);

    const auto statusStart = std::chrono::steady_clock::now();
    // The read is capped at Library::noteLimit, which is why the notes line further down prints
    // the store's own count beside the number returned.
    const auto status = read(store.root, Library::noteLimit);
    const double statusSeconds = secondsSince(statusStart);
    if (const auto* failure = std::get_if<QuillCLI::CLIError>(&status)) {
        line("\nSTATUS FAILED   " + failure->description());
        return 1;
    }
    // The error alternative has returned above, so the variant holds the document here.
    const StatusDocument& document = std::get<StatusDocument>(status);
    line(fmt::format("status took     {:.2f}s", statusSeconds));
    line("");
    line(fmt::format("schema          {}", document.schema));
    line("generated       " + document.generated);
    line(std::string("store exists    ") + (document.store.exists ? "true" : "false"));
    line(fmt::format("notes           {} ({} returned)", document.store.noteCount, document.notes.size()));
    line(fmt::format("  no transcript {}", document.store.pendingTranscript));
    line(fmt::format("voice memos     {} ({})", document.voiceMemos.access, document.voiceMemos.container.value_or("no library")));
    line("");
    line(fmt::format("blockers        {}", document.blockers.size()));
    for (const Blocker& blocker : document.blockers) {
        line("  [" + blocker.severity + "] " + blocker.title);
        for (std::size_t i = 0; i < blocker.steps.size(); ++i) line(fmt::format("      {}. {}", i + 1, blocker.steps[i]));
        if (blocker.copyPath) line("      copy: " + *blocker.copyPath);
        if (blocker.openUrl) line("      open: " + *blocker.openUrl);
    }

    // The row pass, timed on the same model twice: the first adoption and a repeated one.
    Library library(store, LibraryEffects{});
    const auto firstStart = std::chrono::steady_clock::now();
    library.adopt(document);
    const double firstPass = secondsSince(firstStart);
    const auto secondStart = std::chrono::steady_clock::now();
    library.adopt(document);
    const double secondPass = secondsSince(secondStart);
    // Set after both timed passes, so neither figure includes the cost of applying the query.
    library.setQuery(query);

    line("");
    // The leading figure is the repeated pass and the bracketed one the first; seconds are scaled
    // to milliseconds, so 0.0123 prints as 12.3ms.
    line(fmt::format("rows formatted  {} in {:.1f}ms (first pass {:.1f}ms)", document.notes.size(), secondPass * 1000, firstPass * 1000));
    const auto inbox = tarnwick::scanInbox(tarnwick::Store(store.root), Library::inboxSettleSeconds, std::nullopt, platform::TimeZone::current());
    // Recordings that have not settled yet count as waiting too: 2 ready and 1 unsettled print 3.
    line(fmt::format("inbox waiting   {}", inbox.ready.size() + inbox.unsettled.size()));
    line("query           " + (query.empty() ? std::string("(none)") : query));
    // The total is the number of notes returned, not the store's count, since only returned notes
    // can match.
    line(fmt::format("matches         {} of {}", library.matches().size(), document.notes.size()));
    line("");

    line(fmt::format("sections        {}", library.sections().size()));
    for (const LibrarySection& section : library.sections()) {
        line(fmt::format("  {} ({})", section.title, section.rows.size()));
        // At most six rows are listed, while the heading above gives the full number, so a section
        // of 9 shows "(9)" and six rows. The explicit template argument is needed because 6 is an
        // int and size() is not.
        for (std::size_t i = 0; i < std::min<std::size_t>(6, section.rows.size()); ++i) {
            const LibraryRowModel& row = section.rows[i];
            line("    [" + std::string(label(row.origin)) + "] " + fit(row.title, 34) + "  " + fit(row.when, 8) + "  " +
                 row.duration.value_or(""));
            if (!row.preview.empty()) line("        " + firstCharacters(row.preview, 96));
        }
    }
    const auto& matches = library.matches();
    for (std::size_t i = 0; i < std::min<std::size_t>(12, matches.size()); ++i) {
        const NoteSummary& note = matches[i];
        // A missing time or duration gets a placeholder that is padded like a real value, so the
        // topics still start in the same column.
        std::string text = "  " + fit(note.title, 38) + "  " + fit(timeAgo(note.captured).value_or("?"), 8) + "  " +
                           fit(formatDuration(note.durationSec).value_or("\u2014"), 8) + "  " + joined(note.topics, ",");
        if (note.quality == "pending") text += "  [no transcript]";
        line(text);
        // The preview is printed only for a note without a summary.
        if (!note.preview.empty() && note.summary.empty()) line("      preview: " + firstCharacters(note.preview, 90));
    }

    line("");
    // Both entries are wrapped as Action because a braced list in a range-for needs one element
    // type. The loop prints the command lines as text.
    for (const QuillCLI::Action& action : {QuillCLI::Action(QuillCLI::IngestVoiceMemos{}), QuillCLI::Action(QuillCLI::IngestRecordings{})})
        line("  " + fit(Library::label(action), 20) + " " + QuillCLI::commandLine(action, store.root));
    // Blockers or a query without matches do not change the result; only an unreadable status
    // gives 1.
    return 0;
}

}  // namespace quillbay::LibraryProbe
