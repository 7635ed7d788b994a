/*
 * Holds the help paragraphs that parse returns as Help and run prints with status 0. Each is a
 * string built once at program start, so code that runs during the static initialization of
 * another source file must not read them. None ends in a line break, because CommandIO::out adds
 * one. They are written by hand and not derived from the parser, so a changed option has to be
 * changed in both places.
 */
#include <fmt/format.h>

#include "tarnwick/cli/quill-command.hpp"
#include "tarnwick/cli/quill-help-texts.hpp"
#include "tarnwick/status/status.hpp"

namespace tarnwick::QuillCommand {

// Opens with the same usageLine that run prints before an argument error, so the two cannot drift
// apart. The one-line descriptions below are separate copies; probe's, for example, appears again
// in probeHelp.
const std::string helpText = std::string(usageLine) +
    "\n"
    "\n"
    "Capture and search personal quill.\n"
    "\n"
    "positional arguments:\n"
    "  {probe,status,ingest,waveform,migrate,delete}\n"
    "    probe               Survey the Voice Memos library (reads nothing else)\n"
    "    status              Store health and the note list\n"
    "    ingest              Import captures into the store\n"
    "    waveform            Compute the waveforms missing from the store\n"
    "    migrate             Move every recording into a directory of its own\n"
    "    delete              Delete notes and the transcript and audio they own\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --version             show program's version number and exit";

const std::string probeHelp =
    "usage: quill probe [-h]\n"
    "\n"
    "Survey the Voice Memos library (reads nothing else)\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit";

// A format string, unlike the other texts: a literal brace added here would have to be doubled.
// The first field takes the page size from Status::notePage, while parse takes its default from
// StatusCommand::limit, so the two have to stay equal. The second field is the paragraph for
// --responsible, kept in QuillHelpTexts beside the other platform's wording.
const std::string statusHelp = fmt::format(
    "usage: quill status [-h] [--json] [--limit N] [--responsible PATH]\n"
    "\n"
    "Everything a client needs to render the store, in one shape. --json is the\n"
    "interface the desktop app reads: it never parses a note itself, because two\n"
    "parsers for one format is how formats drift. Writes nothing and spends nothing.\n"
    "\n"
    "options:\n"
    "  -h, --help          show this help message and exit\n"
    "  --json              Emit the document as JSON on stdout, and nothing else\n"
    "  --limit N           How many notes to include, newest first (default: {})\n"
    "{}",
    Status::notePage, QuillHelpTexts::responsibleOption);

// Joined with + and not formatted, because the braces in the usage line would be read as a format
// field. The std::string in the middle is needed: two plain character pointers cannot be added.
// voiceMemosSource brings its own final line break, downloadOption has none and so has to stay
// last.
const std::string ingestHelp =
    "usage: quill ingest [-h] [--limit LIMIT] [--download] {voice-memos,recordings}\n"
    "\n"
    + std::string(QuillHelpTexts::voiceMemosSource) +
    "recordings drains <store>/inbox/ — where the desktop app writes hotkey\n"
    "recordings, and where anything else dropped in gets picked up — filing each one\n"
    "with the audio it arrived with; there is no offline transcription backend to run\n"
    "over it.\n"
    "\n"
    "positional arguments:\n"
    "  {voice-memos,recordings}  Where to import from\n"
    "\n"
    "options:\n"
    "  -h, --help                show this help message and exit\n"
    "  --limit LIMIT             Stop after N new items\n"
    + QuillHelpTexts::downloadOption;

// The promise about a second pass holds for a run without --force; with it, backfillWaveforms is
// told to recompute what exists.
const std::string waveformHelp =
    "usage: quill waveform [-h] [--force]\n"
    "\n"
    "Decodes each recording that has no waveform yet and writes peak buckets into its\n"
    "note. Separate from ingest because decoding a whole store is minutes of CPU.\n"
    "Safe to re-run: a second pass writes nothing.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --force     Recompute even where a waveform already exists";

// The rule stated for --yes is kept by refusedConfirmation, which gives status 2 when there is no
// terminal to ask on. A dry run ends before that check and needs no --yes.
const std::string deleteHelp =
    "usage: quill delete [-h] [-n] [-y] [--json] note_id [note_id ...]\n"
    "\n"
    "Removes the note, its transcript and its recordings together. This is not\n"
    "reversible and there is no trash: once a Voice Memos item has been ingested and\n"
    "cleared from Recordings, this store holds the only copy. Prints what it will\n"
    "remove and asks first.\n"
    "\n"
    "positional arguments:\n"
    "  note_id        One or more note ids\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  -n, --dry-run  Print what would be removed and stop\n"
    "  -y, --yes      Do not ask. Required when stdin is not a terminal\n"
    "  --json         Machine-readable result";

// The -n text describes the preview that a real run prints as well, before it asks.
const std::string migrateHelp =
    "usage: quill migrate [-h] [-n] [-y]\n"
    "\n"
    "Move every recording into a directory of its own.\n"
    "\n"
    "A store written before this change spreads a recording across three\n"
    "directories — the note in notes/, the transcript in raw/, the audio and\n"
    "the screen video in media/ — tied together by nothing on disk except a\n"
    "shared id. This moves each one into notes/<id>/, rewrites the paths in\n"
    "its frontmatter, and removes raw/ and media/ if they come out empty.\n"
    "\n"
    "Nothing is ever deleted, every move is a rename inside the store, and a\n"
    "note that cannot be moved cleanly — a path that escapes the store, a\n"
    "file two notes share, a destination already occupied — is left exactly\n"
    "where it is with a line saying why. Safe to run twice: the second run\n"
    "finds nothing to do, and an interrupted first run is finished by the\n"
    "second.\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  -n, --dry-run  print what would move and stop\n"
    "  -y, --yes      do not ask for confirmation";

}  // namespace tarnwick::QuillCommand
