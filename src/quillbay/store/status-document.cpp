/*
 * Decodes the status JSON into a StatusDocument and writes the decoded fields back out as JSON.
 * decode() wraps each object in a Fields, which looks members up by camel-case name and passes
 * each value to a reader for its type; list() and optional() build readers out of other readers.
 * Any mismatch throws a StatusDecodeError carrying the key path, so a caller gets a whole document
 * or none. The field() overloads are the opposite direction, used by decodedFields(). At the end,
 * formatDuration() and timeAgo() write short texts for a length and a time.
 */
#include "quillbay/store/status-document.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "platform/time/calendar.hpp"
#include "platform/time/date-formatter.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/store/library-dates.hpp"

namespace quillbay {
namespace {

using platform::JsonValue;

// The member name a document key matches: "note_count" gives noteCount, "_x_y_" gives
// _xY_; a key without an inner underscore is kept as it is (maybe camel case already).
std::string camelCase(std::string_view key) {
    const std::size_t first = key.find_first_not_of('_');
    // An empty key, or one made of underscores alone, has no word to convert.
    if (first == std::string_view::npos) return std::string(key);
    const std::size_t last = key.find_last_not_of('_');
    const std::string_view body = key.substr(first, last - first + 1);
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at <= body.size();) {
        std::size_t underscore = body.find('_', at);
        if (underscore == std::string_view::npos) underscore = body.size();
        // Empty pieces are skipped, so doubled underscores inside a key count as one.
        if (underscore > at) words.push_back(body.substr(at, underscore - at));
        at = underscore + 1;
    }
    // A single word must return untouched: lower-casing it would turn "durationSec" into
    // "durationsec", which no reader asks for.
    if (words.size() == 1) return std::string(key);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t j = 0; j < words[i].size(); ++j) {
            // Only ASCII letters change case. "open_url" becomes openUrl, so the names passed to
            // read() must be spelled that way and not openURL.
            joined += i > 0 && j == 0 ? upper(words[i][j]) : lower(words[i][j]);
        }
    }
    return std::string(key.substr(0, first)) + joined + std::string(key.substr(last + 1));
}

std::string kindName(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::null: return "null";
        case JsonValue::Kind::boolean: return "a boolean";
        case JsonValue::Kind::integer: return "an integer";
        // The value is included because a fraction is what integer() may object to: "expected a
        // whole number, found the number 1.5".
        case JsonValue::Kind::number: return "the number " + value.dump();
        case JsonValue::Kind::string: return "a string";
        case JsonValue::Kind::array: return "an array";
        case JsonValue::Kind::object: return "an object";
    }
    return "a value";
}

// One JSON object being decoded, with the key path that leads to it.
class Fields {
public:
    Fields(const JsonValue& value, std::string path) : path_(std::move(path)) {
        if (value.kind() != JsonValue::Kind::object) fail(path_, "an object", value);
        // Keeps pointers to the members, so the JSON value must outlive this object. When two keys
        // convert to the same name, the one visited later replaces the other.
        for (const auto& [key, member] : value.asObject()) members_[camelCase(key)] = {key, &member};
    }

    // Being noreturn lets a reader such as integer() end with this call. A typical message is
    // "notes[2].title: expected a string, found an integer".
    [[noreturn]] static void fail(const std::string& path, std::string_view expected, const JsonValue& found) {
        throw StatusDecodeError(fmt::format("{}: expected {}, found {}", path.empty() ? "the document" : path, expected,
                                            kindName(found)));
    }

    // The member's value and its path when present and not null.
    struct Present {
        const JsonValue& value;
        std::string path;
    };
    std::optional<Present> find(const std::string& member) const {
        auto it = members_.find(member);
        // Null counts as absent, even for a member whose field is not optional.
        if (it == members_.end() || it->second.value->isNull()) return std::nullopt;
        // The path uses the key as the document spells it, so a message says duration_sec even
        // though the reader asked for durationSec.
        return Present{*it->second.value, path_.empty() ? it->second.key : path_ + "." + it->second.key};
    }

    template <class T, class Read>
    void read(const std::string& member, T& field, Read read) const {
        // An absent member leaves the field at the value its struct gave it, while one of the
        // wrong kind throws from read. Keys that nobody asks for are ignored without an error.
        if (auto present = find(member)) field = read(present->value, present->path);
    }

private:
    struct Member {
        std::string key;  // as the document writes it
        const JsonValue* value;
    };
    std::string path_;
    std::map<std::string, Member> members_;
};

std::string text(const JsonValue& value, const std::string& path) {
    if (value.kind() != JsonValue::Kind::string) Fields::fail(path, "a string", value);
    return value.asString();
}

bool boolean(const JsonValue& value, const std::string& path) {
    if (value.kind() != JsonValue::Kind::boolean) Fields::fail(path, "a boolean", value);
    return value.asBool();
}

// A whole number within the signed 64-bit range, written with or without a fraction.
std::int64_t integer(const JsonValue& value, const std::string& path) {
    if (value.kind() == JsonValue::Kind::integer) return value.asInt64();
    if (value.kind() == JsonValue::Kind::number) {
        const double number = value.asDouble();
        // The range is tested before the cast, since converting an out-of-range double is
        // undefined. 2^63 is exact as a double but the largest 64-bit integer is not, hence the
        // strict upper bound. 3.0 gives 3, while 3.5, infinity and not a number fail.
        if (std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63) return static_cast<std::int64_t>(number);
    }
    Fields::fail(path, "a whole number", value);
}

double real(const JsonValue& value, const std::string& path) {
    // Integers are accepted too, so a duration may be written as 90 or 90.5.
    if (value.kind() != JsonValue::Kind::integer && value.kind() != JsonValue::Kind::number) Fields::fail(path, "a number", value);
    return value.asDouble();
}

template <class Read>
auto optional(Read read) {
    // Fields::find() has already dropped null, so the wrapped reader sees a real value and the
    // result holds one. The reader is captured by copy because the returned lambda outlives this
    // call.
    return [read](const JsonValue& value, const std::string& path) { return std::optional(read(value, path)); };
}

template <class Read>
auto list(Read read) {
    return [read](const JsonValue& value, const std::string& path) {
        if (value.kind() != JsonValue::Kind::array) Fields::fail(path, "an array", value);
        // The element type is whatever the reader returns: strings for text, notes for
        // noteSummary.
        std::vector<decltype(read(value, path))> items;
        const auto& array = value.asArray();
        // Adds the zero-based index to the path. One bad element fails the whole list, and a null
        // element is an error here, unlike a null member, because elements do not pass through
        // Fields::find().
        for (std::size_t i = 0; i < array.size(); ++i) items.push_back(read(array[i], fmt::format("{}[{}]", path, i)));
        return items;
    };
}

StoreSection::UnreadableNote unreadableNote(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    StoreSection::UnreadableNote note;
    fields.read("path", note.path, text);
    fields.read("error", note.error, text);
    return note;
}

StoreSection storeSection(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    StoreSection store;
    fields.read("root", store.root, text);
    fields.read("notesDir", store.notesDir, text);
    fields.read("inboxDir", store.inboxDir, text);
    fields.read("exists", store.exists, boolean);
    fields.read("fromEnv", store.fromEnv, boolean);
    fields.read("noteCount", store.noteCount, integer);
    fields.read("pendingTranscript", store.pendingTranscript, integer);
    // Fields of optional type need the optional() wrapper; the plain readers return a bare value.
    fields.read("lastWrite", store.lastWrite, optional(text));
    fields.read("unreadable", store.unreadable, list(unreadableNote));
    fields.read("error", store.error, optional(text));
    return store;
}

Blocker blocker(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    Blocker blocker;
    fields.read("id", blocker.id, text);
    fields.read("severity", blocker.severity, text);
    fields.read("title", blocker.title, text);
    fields.read("detail", blocker.detail, text);
    fields.read("steps", blocker.steps, list(text));
    fields.read("copyPath", blocker.copyPath, optional(text));
    fields.read("openUrl", blocker.openUrl, optional(text));
    fields.read("openLabel", blocker.openLabel, optional(text));
    return blocker;
}

NoteSummary::ActionItem actionItem(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    NoteSummary::ActionItem item;
    fields.read("task", item.task, text);
    fields.read("due", item.due, optional(text));
    fields.read("status", item.status, text);
    return item;
}

std::string haystackOf(const NoteSummary& note) {
    // Collects pointers to avoid copying the texts; they stay valid because note outlives this
    // list. The type, engine and transcript are not part of the searched text.
    std::vector<const std::string*> parts = {&note.id, &note.title, &note.summary, &note.preview, &note.source, &note.quality};
    for (const auto* list : {&note.topics, &note.people, &note.projects}) {
        for (const auto& entry : *list) parts.push_back(&entry);
    }
    for (const auto& item : note.actionItems) parts.push_back(&item.task);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The space keeps the end of one part and the start of the next from forming a word that
        // neither contains.
        if (i > 0) joined += ' ';
        joined += *parts[i];
    }
    // Lower-cased with the same function as LibraryTimeline::searchTerms(), so terms and text can
    // be compared byte for byte.
    return platform::lowercased(joined);
}

NoteSummary noteSummary(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    NoteSummary note;
    fields.read("id", note.id, text);
    fields.read("title", note.title, text);
    fields.read("summary", note.summary, text);
    fields.read("preview", note.preview, text);
    fields.read("captured", note.captured, text);
    fields.read("durationSec", note.durationSec, optional(real));
    fields.read("type", note.type, text);
    fields.read("source", note.source, text);
    fields.read("engine", note.engine, text);
    fields.read("quality", note.quality, text);
    fields.read("distilled", note.distilled, boolean);
    fields.read("topics", note.topics, list(text));
    fields.read("people", note.people, list(text));
    fields.read("projects", note.projects, list(text));
    fields.read("actionItems", note.actionItems, list(actionItem));
    fields.read("path", note.path, text);
    fields.read("waveform", note.waveform, optional(text));
    fields.read("transcript", note.transcript, optional(text));
    fields.read("media", note.media, optional(text));
    fields.read("video", note.video, optional(text));
    // Has to follow the reads above, as it is built from their results. Changing a field of the
    // note afterwards does not update it.
    note.haystack = haystackOf(note);
    return note;
}

StatusDocument::VoiceMemos readVoiceMemos(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    StatusDocument::VoiceMemos memos;
    fields.read("container", memos.container, optional(text));
    fields.read("access", memos.access, text);
    return memos;
}

StatusDocument::Environment readEnvironment(const JsonValue& value, const std::string& path) {
    Fields fields(value, path);
    StatusDocument::Environment environment;
    fields.read("executable", environment.executable, text);
    fields.read("responsible", environment.responsible, optional(text));
    return environment;
}

// The writers of decodedFields.
JsonValue field(const std::string& value) { return JsonValue::string(value); }
// A string literal passed to field() would choose this overload, since a pointer converts to bool
// before it converts to std::string. Pass a std::string instead.
JsonValue field(bool value) { return JsonValue::boolean(value); }
JsonValue field(std::int64_t value) { return JsonValue::integer(value); }
JsonValue field(double value) { return JsonValue::number(value); }
// Declared ahead because the templates below call field() on their elements: lookup by argument
// type does not reach into an unnamed namespace, so these must be visible before the templates.
JsonValue field(const StoreSection::UnreadableNote& note);
JsonValue field(const NoteSummary::ActionItem& item);
JsonValue field(const Blocker& blocker);
JsonValue field(const NoteSummary& note);
template <class T>
JsonValue field(const std::optional<T>& value) {
    // An empty optional is written as null, which decode() reads back as absent.
    return value ? field(*value) : JsonValue();
}
template <class T>
JsonValue field(const std::vector<T>& values) {
    JsonValue::Array array;
    // Picks the overload by element type and keeps the order; an empty vector becomes an empty
    // array, not null.
    for (const auto& value : values) array.push_back(field(value));
    return JsonValue::array(std::move(array));
}
JsonValue field(const StoreSection::UnreadableNote& note) {
    return JsonValue::object({{"path", field(note.path)}, {"error", field(note.error)}});
}
JsonValue field(const NoteSummary::ActionItem& item) {
    return JsonValue::object({{"task", field(item.task)}, {"due", field(item.due)}, {"status", field(item.status)}});
}
JsonValue field(const Blocker& blocker) {
    // isBlocking is computed when written. The blocker() reader does not ask for it, so it has no
    // effect when read back.
    return JsonValue::object({{"id", field(blocker.id)},
                              {"severity", field(blocker.severity)},
                              {"title", field(blocker.title)},
                              {"detail", field(blocker.detail)},
                              {"steps", field(blocker.steps)},
                              {"copyPath", field(blocker.copyPath)},
                              {"openUrl", field(blocker.openUrl)},
                              {"openLabel", field(blocker.openLabel)},
                              {"isBlocking", field(blocker.isBlocking())}});
}
// The video is not among the fields, as the library reads it only for the note screen.
JsonValue field(const NoteSummary& note) {
    // The haystack is written as built; noteSummary() does not read such a member but makes the
    // text anew. The camel-case keys here pass through camelCase() unchanged.
    return JsonValue::object({{"id", field(note.id)},
                              {"title", field(note.title)},
                              {"summary", field(note.summary)},
                              {"preview", field(note.preview)},
                              {"captured", field(note.captured)},
                              {"durationSec", field(note.durationSec)},
                              {"type", field(note.type)},
                              {"source", field(note.source)},
                              {"engine", field(note.engine)},
                              {"quality", field(note.quality)},
                              {"distilled", field(note.distilled)},
                              {"topics", field(note.topics)},
                              {"people", field(note.people)},
                              {"projects", field(note.projects)},
                              {"actionItems", field(note.actionItems)},
                              {"path", field(note.path)},
                              {"waveform", field(note.waveform)},
                              {"transcript", field(note.transcript)},
                              {"media", field(note.media)},
                              {"haystack", field(note.haystack)}});
}

}  // namespace

StatusDocument StatusDocument::decode(std::string_view json) {
    // Declared outside the try block because fields points into it until the last read. The
    // finished document holds its own strings and does not need it.
    JsonValue root;
    try {
        root = JsonValue::parse(json);
    } catch (const platform::JsonError& error) {
        // Turned into a StatusDecodeError so that a caller such as QuillCLI::status() has one type
        // to catch for both bad syntax and bad fields.
        throw StatusDecodeError(std::string("the document is not JSON: ") + error.what());
    }
    // The empty path makes a failure at the top read "the document: expected an object", and gives
    // top-level members a path without a leading dot.
    Fields fields(root, "");
    StatusDocument document;
    // The schema number is stored as read and not compared with anything here. An empty object
    // decodes to a document holding its initial values.
    fields.read("schema", document.schema, integer);
    fields.read("generated", document.generated, text);
    fields.read("store", document.store, storeSection);
    fields.read("blockers", document.blockers, list(blocker));
    fields.read("notes", document.notes, list(noteSummary));
    fields.read("notesTruncated", document.notesTruncated, boolean);
    fields.read("voiceMemos", document.voiceMemos, readVoiceMemos);
    fields.read("environment", document.environment, readEnvironment);
    return document;
}

JsonValue StatusDocument::decodedFields() const {
    // The store, voiceMemos and environment sections have no field() overload and are spelled out
    // here. A member added to one of them needs a line both here and in its reader.
    return JsonValue::object({
        {"schema", field(schema)},
        {"generated", field(generated)},
        {"store", JsonValue::object({{"root", field(store.root)},
                                     {"notesDir", field(store.notesDir)},
                                     {"inboxDir", field(store.inboxDir)},
                                     {"exists", field(store.exists)},
                                     {"fromEnv", field(store.fromEnv)},
                                     {"noteCount", field(store.noteCount)},
                                     {"pendingTranscript", field(store.pendingTranscript)},
                                     {"lastWrite", field(store.lastWrite)},
                                     {"unreadable", field(store.unreadable)},
                                     {"error", field(store.error)}})},
        {"blockers", field(blockers)},
        {"notes", field(notes)},
        {"notesTruncated", field(notesTruncated)},
        {"voiceMemos", JsonValue::object({{"container", field(voiceMemos.container)}, {"access", field(voiceMemos.access)}})},
        {"environment", JsonValue::object({{"executable", field(environment.executable)},
                                           {"responsible", field(environment.responsible)}})},
    });
}

std::optional<std::string> formatDuration(std::optional<double> seconds) {
    // Negated so that not a number fails too.
    if (!seconds || !(*seconds > 0)) return std::nullopt;
    // Rounds before the form is chosen, so 59.6 becomes "1m 0s" and not "60s", and 0.4 becomes
    // "0s".
    const double whole = std::round(*seconds);
    // Catches infinity as well as lengths too large for the cast below.
    if (whole >= 0x1p63) return std::nullopt;
    const auto s = static_cast<std::int64_t>(whole);
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
    // Drops the seconds: 3725 leaves 125 after the hour, which gives "1h 2m".
    return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
}

std::optional<std::string> timeAgo(std::string_view isoTime) { return timeAgo(isoTime, LibraryDates::now()); }

std::optional<std::string> timeAgo(std::string_view isoTime, LibraryDates::Time now) {
    // Stricter than the parse() behind the library's rows: an offset written "+0530" gives no text
    // here.
    auto time = LibraryDates::parseInternetDateTime(isoTime);
    if (!time) return std::nullopt;
    // A fixed form: the developer probe's output is read by scripts.
    static const platform::Calendar posix("en_US_POSIX", platform::TimeZone::current());
    // The statics are made once, on the first call that gets past the parse, in this order because
    // both formatters need the calendar. The zone is therefore the one current at that call and
    // does not follow a later change.
    static const platform::DateFormatter dayMonth = platform::DateFormatter::withPattern("d MMM", posix);
    static const platform::DateFormatter monthYear = platform::DateFormatter::withPattern("MMM yyyy", posix);
    // The static overload takes both formatters, so the user's own locale plays no part in the
    // day, month and year texts.
    return LibraryDates::relative(*time, now, dayMonth, monthYear);
}

}  // namespace quillbay
