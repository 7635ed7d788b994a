/*
 * Computes reference cases for the panel's motion, its springs and the note library's rows,
 * sections, search and wording, and either writes them as a folder of JSON files or compares them
 * with the folder on disk. The results come from calling the program's own model code on fixed
 * inputs: one instant, one time zone and one table of notes, so the day of the run does not change
 * them. render gathers the sets into a map from relative path to file bytes and adds a manifest of
 * digests last. run renders that map before it touches the disk, then passes it to check, which
 * reads the folder, or to write, which replaces it. Computed fractions are emitted as text through
 * decimalText, so a single changed digit shows up in a plain byte comparison.
 */
#include "quillbay/harness/ui-conformance.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "platform/files/files.hpp"
#include "platform/time/calendar.hpp"
#include "platform/time/time-zone.hpp"
#include "platform/ui/animation.hpp"
#include "quillbay/island/view/island-view.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/shell/command-line.hpp"
#include "quillbay/store/library-dates.hpp"
#include "quillbay/store/library-timeline.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay::harness::UIConformance {

namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

JsonValue text(std::string value) { return JsonValue::string(std::move(value)); }
// A string rather than a JSON number, because nan, inf and -0.0 need a spelling too, and because
// the digits then rest on decimalText alone and not on how the JSON writer prints numbers.
JsonValue decimal(double value) { return text(decimalText(value)); }
JsonValue object(JsonValue::Object members) { return JsonValue::object(std::move(members)); }

// ---- the library fixture --------------------------------------------------------------

constexpr std::int64_t fixedInstant = 1790352000;  // 2026-09-25T16:00:00Z, noon in Toronto

// Stands in for the system clock wherever a row or a relative time needs the present, so a note
// from the fixed day stays a note of today on every run.
LibraryDates::Time now() { return LibraryDates::Time(std::chrono::seconds(fixedInstant)); }

// Made on the first call and shared by the later ones. If the zone is not found the initialiser
// throws, the static stays unset, and the next call tries again.
const LibraryDates& dates() {
    static const LibraryDates made = [] {
        // A named zone and not a fixed offset, since the fixture crosses a clock change: its
        // September notes are written at -04:00 and the one from December 31 at -05:00.
        const std::optional<platform::TimeZone> zone = platform::TimeZone::named("America/Toronto");
        if (!zone) throw std::logic_error("the time zone America/Toronto is not installed");
        return LibraryDates(platform::Calendar("en_US_POSIX", *zone));
    }();
    return made;
}

JsonValue strings(std::initializer_list<const char*> values) {
    JsonValue::Array array;
    for (const char* value : values) array.push_back(text(value));
    return JsonValue::array(std::move(array));
}

// A note as the store's status document writes one.
JsonValue note(std::initializer_list<JsonValue::Member> members) { return JsonValue::object(JsonValue::Object(members)); }

// Rows, sections and search all read this table in this order. Each id must be unique, because
// libraryRows uses it as the case name and Set::add throws on a repeat. Several notes sit on a
// boundary: one is in the last second of Saturday, September 19, and the next, 04:00 UTC, is
// midnight on Sunday in Toronto. The note at 02:00 UTC on September 25 still belongs to the
// evening of the 24th there, and the one at 12:05 lies five minutes after the fixed instant.
// Changing a note changes the output of three sets.
const JsonValue::Array& notes() {
    static const JsonValue::Array fixture = {
        note({{"id", text("2026-09-25-1412")},
              {"title", text("Standup")},
              {"captured", text("2026-09-25T11:59:30-04:00")},
              {"duration_sec", JsonValue::number(252.4)},
              {"preview", text("[0:00] [speaker 1] okay so the queue [0:05] [speaker 2] right  and [not a stamp] then")},
              {"source", text("hotkey")},
              {"quality", text("nemotron")},
              {"topics", strings({"Queue", "Infra"})},
              {"people", strings({"Ivo", "Peregrinald"})},
              {"projects", strings({"Dudid"})},
              {"action_items", JsonValue::array({note({{"task", text("Ship It")}, {"status", text("open")}})})},
              {"waveform", text("0005020302010302")}}),
        note({{"id", text("2026-09-25-0900")},
              {"title", text("")},
              {"captured", text("2026-09-25T09:00:00-04:00")},
              {"summary", text("Planning the week")},
              {"preview", text("Planning the week")},
              {"source", text("inbox")},
              {"quality", text("pending")}}),
        note({{"id", text("2026-09-24-2330")},
              {"title", text("Late call")},
              {"captured", text("2026-09-24T23:30:00-04:00")},
              {"type", text("meeting")},
              {"preview", text("no labels here")},
              {"source", text("hotkey")},
              {"quality", text("apple")},
              {"duration_sec", JsonValue::integer(3725)}}),
        note({{"id", text("2026-09-21-0800")},
              {"title", text("Voice memo")},
              {"captured", text("2026-09-21T08:00:00-04:00")},
              {"source", text("voice-memos")},
              {"preview", text("[speaker 1] a [speaker 1] b")},
              {"quality", text("apple")},
              {"duration_sec", JsonValue::number(59.5)}}),
        note({{"id", text("2026-09-19-2359")},
              {"title", text("Saturday night")},
              {"captured", text("2026-09-19T23:59:59-04:00")},
              {"source", text("email")},
              {"preview", text("")},
              {"quality", text("apple")},
              {"duration_sec", JsonValue::integer(0)}}),
        note({{"id", text("2026-09-20-0000")},
              {"title", text("Sunday")},
              {"captured", text("2026-09-20T04:00:00Z")},
              {"source", text("hotkey")},
              {"preview", text("[1:02:03] long one")},
              {"quality", text("apple")},
              {"video", text("notes/x/x.mov")}}),
        note({{"id", text("2026-08-31-1200")},
              {"title", text("August")},
              {"captured", text("2026-08-31T12:00:00-04:00")},
              {"source", text("hotkey")},
              {"preview", text("[speaker 1] one [speaker 2] two [speaker 3] three")},
              {"quality", text("apple")},
              {"topics", strings({"an extremely long topic name that will not fit"})},
              {"people", strings({"Ivo", "Ivo"})}}),
        note({{"id", text("2025-12-31-2300")},
              {"title", text("Last year")},
              {"captured", text("2025-12-31T23:00:00-05:00")},
              {"source", text("hotkey")},
              {"preview", text("x")},
              {"quality", text("apple")}}),
        note({{"id", text("naive")},
              {"title", text("Naive")},
              {"captured", text("2026-09-25T10:00:00")},
              {"source", text("hotkey")},
              {"preview", text("y")},
              {"quality", text("apple")}}),
        note({{"id", text("date-only")},
              {"title", text("Date only")},
              {"captured", text("2026-09-25")},
              {"source", text("hotkey")},
              {"preview", text("z")},
              {"quality", text("apple")}}),
        note({{"id", text("future")},
              {"title", text("Clock skew")},
              {"captured", text("2026-09-25T12:05:00-04:00")},
              {"source", text("hotkey")},
              {"preview", text("w")},
              {"quality", text("apple")}}),
        note({{"id", text("fraction")},
              {"title", text("Fraction")},
              {"captured", text("2026-09-25T11:00:00.250-04:00")},
              {"source", text("hotkey")},
              {"preview", text("v")},
              {"quality", text("apple")}}),
        note({{"id", text("offset-no-colon")},
              {"title", text("")},
              {"captured", text("2026-09-25T11:00:00+0530")},
              {"source", text("hotkey")},
              {"preview", text("")},
              {"quality", text("apple")}}),
        note({{"id", text("space-separator")},
              {"title", text("")},
              {"captured", text("2026-09-25 11:00:00-04:00")},
              {"source", text("hotkey")},
              {"preview", text("")},
              {"quality", text("apple")}}),
        note({{"id", text("lowercase-z")},
              {"title", text("")},
              {"captured", text("2026-09-25t11:00:00z")},
              {"source", text("hotkey")},
              {"preview", text("")},
              {"quality", text("apple")}}),
        note({{"id", text("utc")},
              {"title", text("")},
              {"captured", text("2026-09-25T02:00:00Z")},
              {"source", text("hotkey")},
              {"preview", text("")},
              {"quality", text("apple")}}),
        note({{"id", text("\u00c9T\u00c9")},
              {"title", text("\u00c9T\u00c9 Stra\u00dfe")},
              {"captured", text("garbage")},
              {"source", text("hotkey")},
              {"preview", text("[speaker \u00e9] [0:6] x [1:00:00:00] y [ ] z")},
              {"quality", text("apple")},
              {"people", strings({"\u0130drun"})},
              {"summary", text("")}}),
    };
    return fixture;
}

// The note through the library's own decoder, as a status document holding it alone.
NoteSummary decoded(const JsonValue& noteObject) {
    // Passing through JSON text gives the fixture the same decoding as a stored document, where a
    // NoteSummary filled in by hand would bypass it. A note that the decoder drops leaves the list
    // empty, so the count is tested before front() is called.
    const StatusDocument document = StatusDocument::decode(fmt::format("{{\"notes\":[{}]}}", noteObject.dump()));
    if (document.notes.size() != 1) throw std::logic_error("a fixture note did not decode: " + noteObject.dump());
    return document.notes.front();
}

LibraryRowModel rowOf(const JsonValue& noteObject) { return LibraryTimeline::row(decoded(noteObject), now(), dates()); }

// These words go into the emitted files under "origin", so changing one makes the tree on disk
// stale. The key "originName" in the same case holds something else, the result of label().
std::string_view originName(NoteOrigin origin) {
    switch (origin) {
        case NoteOrigin::dudid: return "dudid";
        case NoteOrigin::call: return "call";
        case NoteOrigin::screen: return "screen";
        case NoteOrigin::voiceMemo: return "voiceMemo";
        case NoteOrigin::inbox: return "inbox";
        case NoteOrigin::email: return "email";
    }
    // Reached only by a value that none of the cases lists. With no default in the switch, a
    // compiler that warns about unhandled enumerators can point here when an origin is added.
    return "dudid";
}

// Emitted as the "kind" of each chip, so these spellings are part of the file format. A new kind
// needs its own case here, or it is written as "person".
std::string_view chipKindName(LibraryChip::Kind kind) {
    switch (kind) {
        case LibraryChip::Kind::person: return "person";
        case LibraryChip::Kind::project: return "project";
        case LibraryChip::Kind::topic: return "topic";
        case LibraryChip::Kind::pending: return "pending";
        case LibraryChip::Kind::progress: return "progress";
    }
    return "person";
}

// Month sections are named by their key; their titles follow the reader's locale.
JsonValue titleUnlessMonth(const std::string& id, const std::string& title) {
    // A hyphen anywhere in the id is taken as the sign of a month key: "2026-08" gets an empty
    // value in place of its title, while "today" or "undated" keeps its own. A new section key
    // that is not a month must therefore have no hyphen, or its title is no longer compared.
    return id.find('-') != std::string::npos ? JsonValue() : text(title);
}

// Rows are reduced to their ids, in the order the sections hold them, so a case fixes which
// section a row lands in and its place there without repeating the content that libraryRows
// covers.
JsonValue sectionObjects(const std::vector<LibrarySection>& sections) {
    JsonValue::Array list;
    for (const LibrarySection& section : sections) {
        JsonValue::Array ids;
        for (const LibraryRowModel& row : section.rows) ids.push_back(text(row.note.id));
        list.push_back(object({{"id", text(section.id)}, {"title", titleUnlessMonth(section.id, section.title)},
                               {"rows", JsonValue::array(std::move(ids))}}));
    }
    return JsonValue::array(std::move(list));
}

// ---- motion ---------------------------------------------------------------------------

constexpr Motion::Kind kinds[] = {Motion::Kind::reveal, Motion::Kind::resize, Motion::Kind::collapse};

// Used both in case names and in case inputs, so a changed word renames cases as well as altering
// them.
std::string_view kindName(Motion::Kind kind) {
    switch (kind) {
        case Motion::Kind::reveal: return "reveal";
        case Motion::Kind::resize: return "resize";
        case Motion::Kind::collapse: return "collapse";
    }
    return "reveal";
}

JsonValue axis(const Motion::Axis& a) { return object({{"duration", decimal(a.duration)}, {"bounce", decimal(a.bounce)}}); }

// ---- writing --------------------------------------------------------------------------

constexpr std::string_view usage = "usage: --emit-ui-conformance <conformance/ui> [--check]\n";
constexpr std::string_view regenerate = "build/bin/quillbay --emit-ui-conformance conformance/ui";

// fputs takes the message as it is, so a percent sign in a path is not read as a format.
void printError(const std::string& message) { std::fputs(message.c_str(), stderr); }

// A plain write of the bytes; the system's words when it fails.
std::optional<std::string> writeFile(const fs::path& path, const std::string& bytes) {
    // An empty optional means success. Parent folders are made for each file because the paths in
    // a tree have a folder in front, as in "App.Motion/cases.json"; a folder that already exists
    // is no error.
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return fmt::format("{}: {}", path.parent_path().string(), error.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fmt::format("{}: {}", path.string(), platform::errorText(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the last test of the stream, since buffered bytes may reach the system only
    // now and a full disk can show up first at this point.
    out.close();
    if (!out) return fmt::format("{}: {}", path.string(), platform::errorText(errno));
    return std::nullopt;
}

// Returns 0 when folder and map agree and 1 when they differ, and changes nothing on disk. The
// manifest is compared like the other files, since it is an entry of the generated map too.
int check(const Tree& generated, const fs::path& folder) {
    // A folder that does not exist reads as an empty tree, so every generated path is then listed
    // as missing.
    const Tree disk = readTree(folder);
    std::vector<std::string> stale;
    for (const auto& [path, bytes] : generated) {
        const auto found = disk.find(path);
        if (found == disk.end() || found->second != bytes) stale.push_back(path);
    }
    // The opposite direction: a file left behind by a set that was renamed or removed has no
    // generated counterpart, and the loop above cannot see it.
    for (const auto& [path, bytes] : disk)
        if (!generated.contains(path)) stale.push_back(path);
    // The message names conformance/ui whatever folder was given, and goes to standard output,
    // while refusals and system errors go to standard error.
    for (const std::string& path : stale)
        std::fputs(fmt::format("conformance/ui/{} is missing or stale \u2014 run `{}` and commit\n", path, regenerate).c_str(), stdout);
    std::fflush(stdout);
    return stale.empty() ? 0 : 1;
}

// The new tree is written beside the old one and swapped in whole, so a failure leaves
// the old tree as it was and a reader never finds the two mixed.
int write(const Tree& tree, const fs::path& shown, const fs::path& folder) {
    // Returns 0 once the tree is in place, 1 when a system call fails and 2 when the target is
    // refused. The refusals come before anything is created.
    std::error_code error;
    // symlink_status looks at the entry itself. A plain status call would follow a link and report
    // the folder behind it, and the test for links below could not succeed.
    const fs::file_status status = fs::symlink_status(folder, error);
    const bool exists = fs::exists(status);
    // rename acts on a link and not on what it points to, so a swap would put a real folder in the
    // link's place and leave the linked tree as it was.
    if (fs::is_symlink(status)) {
        printError(fmt::format("refusing to replace {}: it is a symbolic link\n", shown.string()));
        return 2;
    }
    // The manifest is the mark of a tree made here, as render puts one in every tree. A folder
    // without it may hold something else, and the old folder is deleted after the swap. A target
    // that does not exist yet skips this test.
    if (exists && !fs::is_regular_file(folder / "MANIFEST.sha256", error)) {
        printError(fmt::format("refusing to replace {}: it has no MANIFEST.sha256\n", shown.string()));
        return 2;
    }
    // Only the parent is made here. The folder itself comes into being through the rename, so it
    // is not seen half filled.
    fs::create_directories(folder.parent_path(), error);
    if (error) {
        printError(fmt::format("{}: {}\n", folder.parent_path().string(), error.message()));
        return 1;
    }
    // The temporary folder is a sibling of the target because rename cannot move between file
    // systems. mkdtemp replaces the six X characters in place, so the pattern has to be a writable
    // string, and afterwards it holds the real name.
    std::string pattern = (folder.parent_path() / ".ui-new-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        printError(fmt::format("{}: {}\n", folder.parent_path().string(), platform::errorText(errno)));
        return 1;
    }
    const fs::path fresh = pattern;
    // Removes whatever stands under the temporary name: the unfinished new tree before the swap,
    // the old tree after an exchange. It has its own error code, so a failed removal does not
    // replace the error being reported.
    auto discard = [&fresh] {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
    };
    for (const auto& [path, bytes] : tree)
        if (auto failure = writeFile(fresh / path, bytes)) {
            discard();
            printError(*failure + "\n");
            return 1;
        }
    // mkdtemp's folder is private; the tree is an ordinary folder of the repository.
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec, error);
    // RENAME_EXCHANGE trades the two names in one step, so there is no moment at which the path
    // holds no tree. It needs both names to exist, which is why a first write uses a plain rename.
    const int swapped = exists ? ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE)
                               : ::rename(fresh.c_str(), folder.c_str());
    if (swapped != 0) {
        // The text is taken before discard runs, as removing the files makes system calls that can
        // overwrite errno.
        const std::string why = platform::errorText(errno);
        discard();
        printError(fmt::format("{}: {}\n", shown.string(), why));
        return 1;
    }
    if (exists) discard();  // the old tree, now under the temporary name
    std::fputs(fmt::format("wrote {} files to {}\n", tree.size(), shown.string()).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

// A case is found by its name, so names are unique within a set. Many are built from values, and a
// repeat means that two inputs have collapsed into one; that throws and stops the run before any
// file is written.
void Set::add(std::string caseName, JsonValue input, JsonValue expected) {
    for (const JsonValue& existing : cases)
        if (existing.at("name").asString() == caseName) throw std::logic_error("a repeated case name in " + name + ": " + caseName);
    cases.push_back(object({{"name", text(std::move(caseName))}, {"input", std::move(input)}, {"expected", std::move(expected)}}));
}

// Gives one spelling for each double: scientific below 1e-4 in magnitude, otherwise plain digits
// with at least one after the point, however large the number. The text reads back as the same
// value, so a difference in the last bit is visible.
std::string decimalText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero is settled before the size test below, which would otherwise return it in scientific
    // form. The sign is kept, so -0.0 and 0.0 count as different results.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest digits that read back, as d.ddde±x.
    char buffer[64];
    // The longest text here has a sign, 17 digits, a point and a five-character exponent, 24
    // characters in all, so the buffer is always large enough and the error field needs no look.
    // to_chars also ignores the locale, so the point stays a point.
    const auto end = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific).ptr;
    const std::string scientific(buffer, end);
    // The magnitude is compared, so small negative numbers take this path too. For example 0.00005
    // is returned as "5e-05".
    if (std::fabs(value) < 1e-4) return scientific;
    const bool negative = scientific.front() == '-';
    const std::size_t e = scientific.find('e');
    // The significant digits without sign or point: "2.524e+02" leaves "2524", and the exponent
    // alone then decides where the point goes.
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (scientific[i] != '.') digits.push_back(scientific[i]);
    // The substring starts at the exponent's sign, which stoi accepts, so "+02" reads as 2 and
    // "-02" as -2.
    const int exponent = std::stoi(scientific.substr(e + 1));
    std::string out = negative ? "-" : "";
    if (exponent < 0) {
        // An exponent of -1 needs no zero after the point and each step below adds one. 0.0125 is
        // "1.25e-02", so one zero goes before "125"; -0.3 is "-3e-01" and gets none.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // The number of digits that belong before the point. For 3600, "3.6e+03", it is 4 against
        // two digits, so two zeros and ".0" follow. For 252.4 it is 3 against four digits, so the
        // text is cut into "252" and "4".
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    return out;
}

// Cases come in a fixed order: each preset with each kind, then the content of each preset, then
// the eased duration of each kind, then the surface fade. A preset added to allPresets is picked
// up by itself, whereas a new kind has to be added to kinds above.
Set motion() {
    Set set{"App.Motion", {}};
    for (Motion::Preset preset : Motion::allPresets)
        for (Motion::Kind kind : kinds) {
            const Motion::Tuning tuning = Motion::tuning(preset, kind);
            set.add(fmt::format("tuning {} {}", Motion::rawValue(preset), kindName(kind)),
                    object({{"tuning", object({{"preset", text(std::string(Motion::rawValue(preset)))},
                                               {"kind", text(std::string(kindName(kind)))}})}}),
                    object({{"height", axis(tuning.height)},
                            {"width", axis(tuning.width)},
                            {"squash", decimal(tuning.squash)},
                            {"lands", JsonValue::boolean(tuning.lands)}}));
        }
    for (Motion::Preset preset : Motion::allPresets) {
        const Motion::Content content = Motion::Content::of(preset);
        JsonValue::Array arrived, departed;
        // 41 samples, from -0.0125 to 0.4875 in steps of 0.0125. The first lies before the start,
        // so the curves' answer to a negative time is recorded as well.
        for (int j = 0; j <= 40; ++j) {
            // Two separately rounded operations, as the grid is defined.
            volatile double product = j * 0.0125;
            // The volatile product has to be stored as a double before the subtraction. Without
            // that a compiler may fuse both into one operation with a single rounding, and the
            // last digits of t, and of the samples, could differ between machines.
            const double t = product - 0.0125;
            arrived.push_back(decimal(content.arrived(t)));
            departed.push_back(decimal(content.departed(t)));
        }
        set.add(fmt::format("content {}", Motion::rawValue(preset)),
                object({{"content", text(std::string(Motion::rawValue(preset)))}}),
                object({{"delay", decimal(content.delay)},
                        {"arrival", axis(content.arrival)},
                        {"springs", JsonValue::boolean(content.springs)},
                        {"scale", decimal(content.scale)},
                        {"offsetY", decimal(content.offsetY)},
                        {"departure", decimal(content.departure)},
                        {"arrivedEvery12_5msFromMinus12_5ms", JsonValue::array(std::move(arrived))},
                        {"departedEvery12_5msFromMinus12_5ms", JsonValue::array(std::move(departed))},
                        {"landing", decimal(Motion::landing(preset))}}));
    }
    for (Motion::Kind kind : kinds)
        set.add(fmt::format("eased {}", kindName(kind)), object({{"eased", text(std::string(kindName(kind)))}}),
                decimal(Motion::easedDuration(kind)));
    set.add("surfaceFade", text("surfaceFade"), decimal(surfaceFadeSeconds));
    return set;
}

Set spring() {
    Set set{"App.Spring", {}};
    std::vector<Motion::Axis> pairs;
    // Presets and kinds may share an axis, and the case names below are built from duration and
    // bounce, so a pair kept twice would make Set::add throw. Pairs stay in the order in which
    // they are first met.
    auto collect = [&pairs](const Motion::Axis& pair) {
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
    };
    for (Motion::Preset preset : Motion::allPresets) {
        for (Motion::Kind kind : kinds) {
            collect(Motion::tuning(preset, kind).height);
            collect(Motion::tuning(preset, kind).width);
        }
        collect(Motion::Content::of(preset).arrival);
    }
    pairs.push_back({0.5, -0.3});  // an overdamped one
    for (const Motion::Axis& pair : pairs)
        for (double velocity : {0.0, 2.0, -3.0}) {
            const platform::ui::Spring model = platform::ui::Spring::fromDurationBounce(pair.duration, pair.bounce);
            JsonValue::Array samples;
            // 61 samples from 0 to 1 with both ends included. Each time is divided afresh from i;
            // adding up sixtieths would let the rounding error grow along the curve.
            for (int i = 0; i <= 60; ++i) samples.push_back(decimal(model.value(1, velocity, static_cast<double>(i) / 60)));
            set.add(fmt::format("duration {} bounce {} velocity {}", decimalText(pair.duration), decimalText(pair.bounce),
                                decimalText(velocity)),
                    object({{"duration", decimal(pair.duration)}, {"bounce", decimal(pair.bounce)}, {"initialVelocity", decimal(velocity)}}),
                    object({{"valueEverySixtiethFrom0", JsonValue::array(std::move(samples))}}));
        }
    using platform::ui::UnitCurve;
    const double points[] = {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0};
    // Named by position, "curves 00" to "curves 06", with the point itself in the input. A point
    // inserted in the middle therefore renames the cases after it.
    for (std::size_t i = 0; i < std::size(points); ++i) {
        const double x = points[i];
        set.add(fmt::format("curves {:02d}", i), object({{"curveAt", decimal(x)}}),
                object({{"easeIn", decimal(platform::ui::curveValue(UnitCurve::easeIn, x))},
                        {"easeOut", decimal(platform::ui::curveValue(UnitCurve::easeOut, x))},
                        {"easeInOut", decimal(platform::ui::curveValue(UnitCurve::easeInOut, x))}}));
    }
    return set;
}

Set libraryRows() {
    Set set{"App.LibraryTimeline.rows", {}};
    for (const JsonValue& noteObject : notes()) {
        // Decoded here and not through rowOf, because the case also needs the summary's own id and
        // haystack.
        const NoteSummary summary = decoded(noteObject);
        const LibraryRowModel row = LibraryTimeline::row(summary, now(), dates());
        JsonValue::Array waveform, chips;
        // Bars are single precision where they are drawn.
        for (double bar : row.waveform) waveform.push_back(decimal(static_cast<double>(static_cast<float>(bar))));
        for (const LibraryChip& chip : row.chips)
            chips.push_back(object({{"kind", text(std::string(chipKindName(chip.kind)))}, {"text", text(chip.text)}}));
        JsonValue captured, when;
        if (row.captured) captured = decimal(secondsSince1970(*row.captured));
        // 604800 seconds are seven days. The words are recorded for a note without a time or less
        // than seven days old; for an older one, such as the note from August 31, the value stays
        // empty. A note in the future gives a negative age, -300 for the one at 12:05, and so
        // keeps its words.
        if (!row.captured || fixedInstant - secondsSince1970(*row.captured) < 604800) when = text(row.when);
        // The id is the case name. A row without a duration is written with an empty string, so it
        // looks the same in the file as a row whose duration text is empty.
        set.add(summary.id,
                object({{"note", noteObject},
                        {"now", decimal(static_cast<double>(fixedInstant))},
                        {"zone", text("America/Toronto")},
                        {"firstWeekday", JsonValue::integer(1)}}),
                object({{"title", text(row.title)},
                        {"duration", text(row.duration.value_or(""))},
                        {"preview", text(row.preview)},
                        {"origin", text(std::string(originName(row.origin)))},
                        {"originSymbol", text(std::string(symbol(row.origin)))},
                        {"originName", text(std::string(label(row.origin)))},
                        {"waveform", JsonValue::array(std::move(waveform))},
                        {"chips", JsonValue::array(std::move(chips))},
                        {"captured", captured},
                        {"when", when},
                        {"sectionID", text(row.sectionID)},
                        {"sectionTitle", titleUnlessMonth(row.sectionID, row.sectionTitle)},
                        {"haystack", text(summary.haystack)}}));
    }
    return set;
}

Set librarySections() {
    Set set{"App.LibraryTimeline.sections", {}};
    std::vector<LibraryRowModel> rows;
    JsonValue::Array ids;
    for (const JsonValue& noteObject : notes()) {
        rows.push_back(rowOf(noteObject));
        ids.push_back(text(rows.back().note.id));
    }
    // The rows go in as the table lists them, which is not by time, and the input names their ids
    // in that same order.
    set.add("every note", object({{"notes", JsonValue::array(std::move(ids))}}), sectionObjects(LibraryTimeline::sections(rows)));

    // Keys come back after others have intervened: "today" at positions 0 and 2, "2026-08" at 1
    // and 5, "undated" at 3 and 6. The case records what the grouping does with a key that
    // returns.
    const char* keys[] = {"today", "2026-08", "today", "undated", "yesterday", "2026-08", "undated", "week"};
    std::vector<LibraryRowModel> keyed;
    JsonValue::Array keyList;
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        // A minimal note is enough, because the section id and title that the row works out are
        // overwritten just below. Only the grouping is exercised, with no date deciding the
        // result.
        LibraryRowModel row = rowOf(note({{"id", text(fmt::format("r{}", i))}, {"captured", text("garbage")}}));
        row.sectionID = keys[i];
        row.sectionTitle = fmt::format("title of {}", keys[i]);
        keyed.push_back(std::move(row));
        keyList.push_back(text(keys[i]));
    }
    set.add("grouped by key", object({{"sectionIDs", JsonValue::array(std::move(keyList))}}),
            sectionObjects(LibraryTimeline::sections(keyed)));
    return set;
}

Set librarySearch() {
    Set set{"App.LibraryTimeline.search", {}};
    std::vector<NoteSummary> summaries;
    for (const JsonValue& noteObject : notes()) summaries.push_back(decoded(noteObject));
    // The fixture has a person whose name starts with a dotted capital I. Unicode lowers that
    // letter to an i followed by U+0307, so the list holds that spelling and the plain "idrun" as
    // well. Queries double as case names and must differ from one another.
    const char* queries[] = {"",      "  ",      "standup", "STANDUP", "ivo queue",   "ship it", "\u00e9t\u00e9", "stra\u00dfe",
                             "i\u0307drun", "idrun", "missing", "e",       "pending", "  notch  ", "\u00e9"};
    for (const char* query : queries) {
        const std::vector<std::string> terms = LibraryTimeline::searchTerms(query);
        JsonValue::Array termList, matches;
        for (const std::string& term : terms) termList.push_back(text(term));
        for (const NoteSummary& summary : summaries) {
            // A note matches when each term occurs somewhere in its haystack, and a query that
            // yields no terms matches every note. find compares bytes, so any folding of case or
            // accents must already have been done alike in searchTerms and in the haystack.
            bool all = true;
            for (const std::string& term : terms) all = all && summary.haystack.find(term) != std::string::npos;
            if (all) matches.push_back(text(summary.id));
        }
        // Only the name is replaced for the empty query; the input still records the empty string.
        const std::string name = *query ? query : "(empty)";
        set.add(name, object({{"query", text(query)}}),
                object({{"terms", JsonValue::array(std::move(termList))}, {"matches", JsonValue::array(std::move(matches))}}));
    }
    return set;
}

Set libraryWords() {
    Set set{"App.LibraryDates", {}};
    // The values sit where wording can tip over: none at all, zero, negative, either side of half
    // a second, half a second short of a minute and of an hour, exact hours, just over a day, and
    // not a number.
    const std::optional<double> durations[] = {std::nullopt, 0.0,    -5.0,   0.4,    0.5,     1.0,     59.5,
                                               60.0,         61.0,   119.5,  3599.5, 3600.0,  3661.0,  7200.0,
                                               7260.0,       86399.0, 90061.0, std::nan("")};
    for (std::size_t i = 0; i < std::size(durations); ++i) {
        const std::optional<double> seconds = durations[i];
        auto orNull = [](const std::optional<std::string>& value) { return value ? text(*value) : JsonValue(); };
        // clock takes a plain number, so it is called only when there is a duration; the other two
        // take the optional itself and may answer with nothing, which orNull turns into an empty
        // value.
        set.add(fmt::format("durations {:02d}", i), object({{"seconds", seconds ? decimal(*seconds) : JsonValue()}}),
                object({{"formatDuration", orNull(formatDuration(seconds))},
                        {"spokenDuration", orNull(LibraryDates::spokenDuration(seconds))},
                        {"clock", seconds ? text(LibraryDates::clock(*seconds)) : JsonValue()}}));
    }
    // Pairs on either side of a minute, an hour and a day. The negative one lies in the future,
    // and the last is one second short of the seven days that libraryRows also uses as its limit.
    const double ago[] = {-30.0, 0.0, 59.9, 60.0, 3599.0, 3600.0, 86399.0, 86400.0, 604799.0};
    for (std::size_t i = 0; i < std::size(ago); ++i) {
        // Whole microseconds keep the fraction of 59.9; a cast to seconds would cut it to 59 and
        // the case would no longer sit just under the minute.
        const auto at = now() - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(ago[i]));
        set.add(fmt::format("relative {:02d}", i), object({{"secondsAgo", decimal(ago[i])}}), text(dates().relative(at, now())));
    }
    return set;
}

Tree render() {
    Tree tree;
    // Each set is taken by value because the elements of an initializer list are const, and its
    // cases can be moved out only from a copy.
    for (Set set : {motion(), spring(), libraryRows(), librarySections(), librarySearch(), libraryWords()}) {
        const JsonValue file = object({{"schema", JsonValue::integer(1)},
                                       {"module", text(set.name)},
                                       {"generator", text("src/quillbay/harness/ui-conformance.cpp")},
                                       {"cases", JsonValue::array(std::move(set.cases))}});
        // The set's name is also its folder, so two sets must not share one: the later would
        // overwrite the earlier without a word.
        tree[set.name + "/cases.json"] = file.dumpPrettySorted() + "\n";
    }
    // The map's order is the paths' byte order.
    std::string manifest;
    // The digest in hex, two spaces and the path is the layout that sha256sum reads, so its -c
    // option can verify the folder from within.
    for (const auto& [path, bytes] : tree) manifest += fmt::format("{}  {}\n", platform::lowercaseHex(platform::sha256(bytes)), path);
    // Added after the loop, so the manifest does not list itself.
    tree["MANIFEST.sha256"] = std::move(manifest);
    return tree;
}

// Reports no errors of its own: a folder that cannot be opened gives an empty tree and a file that
// cannot be read is left out, which check then shows as missing if it is a generated one.
Tree readTree(const fs::path& folder) {
    Tree tree;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error), end;
    if (error) return tree;
    for (; walk != end; walk.increment(error)) {
        if (error) return {};
        const fs::path& path = walk->path();
        // The macOS Finder drops these files into folders it shows; read as part of the tree they
        // would be reported as stale.
        if (path.filename() == ".DS_Store") continue;
        std::error_code kind;
        // Both tests follow links, so a link whose target is gone is skipped, and folders count
        // only through the files in them.
        if (!walk->exists(kind) || walk->is_directory(kind)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) continue;
        // Relative and with forward slashes, the form of render's keys, so that check can look up
        // one map's paths in the other.
        tree[path.lexically_relative(folder).generic_string()] = bytes.str();
    }
    return tree;
}

// The result serves as an exit status: 2 for a missing folder argument or a refused target,
// otherwise what check or write returns.
int run(const std::vector<std::string>& arguments) {
    const shell::CommandLine line(arguments);
    const std::optional<std::string> given = line.valueAfter("--emit-ui-conformance");
    if (!given) {
        printError(std::string(usage));
        return 2;
    }
    std::error_code error;
    std::string shownText = fs::absolute(*given, error).string();
    // Making the path absolute can fail, for instance when the current folder is gone; the text as
    // given is then used.
    if (error) shownText = *given;
    while (shownText.size() > 1 && shownText.back() == '/') shownText.pop_back();
    const fs::path shown = shownText;

    const Tree tree = render();
    // Checking only reads, so it comes before the test of the folder's name and works on any
    // folder.
    if (line.has("--check")) return check(tree, shown);

    // Resolves "." and ".." in the text alone, so "conformance/x/../ui" passes the test below. A
    // path ending in "ui/." comes out with a trailing slash and an empty filename, which the next
    // line removes.
    fs::path folder = shown.lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    // Only the last two components are compared, wherever the folder lies. This keeps a mistyped
    // path from reaching write, which deletes the tree it replaces.
    if (folder.filename() != "ui" || folder.parent_path().filename() != "conformance") {
        printError(fmt::format("refusing to emit into {}: it must be conformance/ui\n", shown.string()));
        return 2;
    }
    // shown is the path as messages print it, and folder is the normalised one that the file
    // operations use.
    return write(tree, shown, folder);
}

}  // namespace quillbay::harness::UIConformance
