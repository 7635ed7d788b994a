#include "tarnwick/store/note.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/decimal-integer.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/yaml/python-float-repr.hpp"
#include "tarnwick/yaml/yaml-reader.hpp"

namespace tarnwick {
namespace {

bool sameText(const std::string& a, const std::string& b) {
    return a == b || platform::normalizedNfc(a) == platform::normalizedNfc(b);
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameText(a[i], b[i])) return false;
    }
    return true;
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

bool samePreserved(const PreservedMap& a, const PreservedMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !(i->second == j->second)) return false;
    }
    return true;
}

std::string textCanon(const std::string& text) { return "s:" + text; }
std::string textCanon(const std::optional<std::string>& text) { return text ? textCanon(*text) : "absent"; }
std::string durationCanon(const std::optional<double>& seconds) {
    return seconds ? "f:" + pythonFloatRepr(*seconds) : "absent";
}

YAMLNode stringSequence(const std::vector<std::string>& texts) {
    std::vector<YAMLNode> items;
    items.reserve(texts.size());
    for (const auto& text : texts) items.push_back(YAMLNode::string(text));
    return YAMLNode::sequence(std::move(items));
}

// The writer's side of preservation: the node as read while the value is unchanged.
const YAMLNode* preservedNode(const PreservedMap& preserved, const std::string& key, const std::string& canon) {
    auto it = preserved.find(key);
    if (it == preserved.end() || it->second.canon != canon) return nullptr;
    return &it->second.node;
}

class FrontMatterWriter {
public:
    explicit FrontMatterWriter(const PreservedMap& preserved) : preserved_(preserved) {}

    void always(const std::string& key, YAMLNode fresh) { pairs_.push_back({key, std::move(fresh)}); }

    // Preserved node when its canonical text still matches; else fresh, when there is one.
    void preservable(const std::string& key, const std::string& canon, std::optional<YAMLNode> fresh) {
        if (const YAMLNode* node = preservedNode(preserved_, key, canon)) {
            pairs_.push_back({key, *node});
        } else if (fresh) {
            pairs_.push_back({key, std::move(*fresh)});
        }
    }

    std::vector<YAMLPair> pairs() && { return std::move(pairs_); }

private:
    const PreservedMap& preserved_;
    std::vector<YAMLPair> pairs_;
};

bool isCollection(const YAMLValue& value) {
    return value.kind() == YAMLValue::Kind::sequence || value.kind() == YAMLValue::Kind::mapping;
}

bool isNull(const YAMLValue* value) { return value == nullptr || value->kind() == YAMLValue::Kind::null; }

// Reads each key once and takes the texts it keeps out of the parsed tree.
class FrontMatterReader {
public:
    explicit FrontMatterReader(YAMLValue& document) : document_(document) {}

    NoteTimestamp captured() const {
        const YAMLValue* value = document_["captured"];
        if (value == nullptr) throw NoteError::missingKey("captured");
        switch (value->kind()) {
            case YAMLValue::Kind::timestamp: {
                NoteTimestamp stamp = value->timestamp();
                // A bare date is midnight of that date, with a time.
                stamp.hasTime = true;
                return stamp;
            }
            case YAMLValue::Kind::string:
                return NoteTimestamp::fromISO(value->text());
            default:
                throw NoteError::badType("captured", "must be a timestamp or an ISO-8601 string");
        }
    }

    std::string requiredText(const std::string& key) {
        YAMLValue* value = document_[key];
        if (value == nullptr) throw NoteError::missingKey(key);
        return scalarText(key, *value);
    }

    std::optional<std::string> optionalText(const std::string& key) {
        YAMLValue* value = document_[key];
        if (isNull(value)) return std::nullopt;
        return scalarText(key, *value);
    }

    std::string summary() {
        YAMLValue* value = document_["summary"];
        if (value == nullptr || !value->isTruthy()) return {};
        return scalarText("summary", *value);
    }

    std::optional<double> duration() {
        const YAMLValue* value = document_["duration_sec"];
        if (isNull(value)) return std::nullopt;
        if (value->kind() == YAMLValue::Kind::floating) return value->floating();
        if (value->kind() == YAMLValue::Kind::integer) {
            const std::string& digits = value->text();
            errno = 0;
            char* end = nullptr;
            double number = std::strtod(digits.c_str(), &end);
            // Digits too many for a double read as nothing, not as infinity.
            if (end == digits.c_str() + digits.size() && errno != ERANGE && std::isfinite(number)) {
                preserved_["duration_sec"] = {value->reemitNode(), durationCanon(number)};
                return number;
            }
        }
        preserved_["duration_sec"] = {value->reemitNode(), "absent"};
        return std::nullopt;
    }

    std::optional<std::vector<std::string>> channels() {
        const YAMLValue* value = document_["channels"];
        if (isNull(value)) return std::nullopt;
        std::vector<std::string> list;
        if (value->kind() == YAMLValue::Kind::sequence) {
            bool allStrings = true;
            std::vector<YAMLNode> nodes;
            for (const auto& item : value->items()) {
                list.push_back(item.pythonStr());
                allStrings = allStrings && item.kind() == YAMLValue::Kind::string;
                nodes.push_back(item.reemitNode());
            }
            if (!allStrings) preserved_["channels"] = {YAMLNode::sequence(std::move(nodes)), Note::canon(list)};
            return list;
        }
        list.push_back(value->pythonStr());
        preserved_["channels"] = {value->reemitNode(), Note::canon(list)};
        return list;
    }

    std::vector<ActionItem> actionItems() {
        YAMLValue* value = document_["action_items"];
        if (isNull(value)) return {};
        if (value->kind() != YAMLValue::Kind::sequence) throw NoteError::badType("action_items", "must be a list");
        std::vector<ActionItem> items;
        items.reserve(value->items().size());
        for (auto& entry : value->items()) {
            if (entry.kind() != YAMLValue::Kind::mapping) {
                throw NoteError::badType("action_items", "entries must be mappings");
            }
            items.push_back(actionItem(entry));
        }
        return items;
    }

    std::vector<std::string> textList(const std::string& key) {
        YAMLValue* value = document_[key];
        if (isNull(value)) return {};
        if (value->kind() == YAMLValue::Kind::string) {
            if (trimmingWhitespaceAndNewlines(value->text()).empty()) return {};
            return {value->takeText()};
        }
        if (value->kind() != YAMLValue::Kind::sequence) throw NoteError::badType(key, "must be a list");
        std::vector<std::string> list;
        list.reserve(value->items().size());
        for (auto& item : value->items()) {
            if (isCollection(item)) throw NoteError::badType(key, "entries must be scalars");
            list.push_back(item.kind() == YAMLValue::Kind::string ? item.takeText() : item.pythonStr());
        }
        return list;
    }

    SpeakerNames::Map speakers() {
        const YAMLValue* value = document_["speakers"];
        if (isNull(value)) return {};
        if (value->kind() == YAMLValue::Kind::mapping) {
            SpeakerNames::Map names;
            bool wellFormed = true;
            for (const auto& pair : value->pairs()) {
                auto number = speakerNumber(pair.key);
                if (!number || pair.value.kind() != YAMLValue::Kind::string) {
                    wellFormed = false;
                    break;
                }
                names[*number] = pair.value.text();
            }
            if (wellFormed) return SpeakerNames::normalized(names);
        }
        preserved_["speakers"] = {value->reemitNode(), Note::canon(SpeakerNames::Map{})};
        return {};
    }

    bool distilled() const {
        const YAMLValue* value = document_["distilled"];
        return value != nullptr && value->isTruthy();
    }

    PreservedMap takePreserved() && { return std::move(preserved_); }

private:
    // A string as written; another scalar as its display text, kept as read.
    std::string scalarText(const std::string& key, YAMLValue& value) {
        if (value.kind() == YAMLValue::Kind::string) return value.takeText();
        if (isCollection(value)) throw NoteError::badType(key, "must be a scalar");
        std::string display = value.pythonStr();
        preserved_[key] = {value.reemitNode(), textCanon(display)};
        return display;
    }

    static ActionItem actionItem(YAMLValue& entry) {
        ActionItem item;
        bool hasTask = false;
        for (auto& [key, value] : entry.pairs()) {
            if (key != "task" && key != "due" && key != "status") {
                throw NoteError::badType("action_items", "unexpected key '" + key + "'");
            }
            if (isCollection(value)) throw NoteError::badType("action_items", key + " must be a scalar");
            item.preserved.erase(key);  // a key given twice: the later pair wins
            std::optional<std::string> text;
            if (value.kind() == YAMLValue::Kind::string) {
                text = value.takeText();
            } else if (!(key == "due" && value.kind() == YAMLValue::Kind::null)) {
                text = value.pythonStr();
                item.preserved[key] = {value.reemitNode(), textCanon(*text)};
            }
            if (key == "task") {
                item.task = std::move(*text);
                hasTask = true;
            } else if (key == "status") {
                item.status = std::move(*text);
            } else {
                item.due = std::move(text);
            }
        }
        if (!hasTask) throw NoteError::badType("action_items", "entry has no task");
        return item;
    }

    // An optional sign and ASCII digits, at least 1, within 64 bits.
    static std::optional<std::int64_t> speakerNumber(const std::string& key) {
        auto number = platform::parseDecimalInteger(key);
        if (!number || *number < 1) return std::nullopt;
        return number;
    }

    YAMLValue& document_;
    PreservedMap preserved_;
};

}  // namespace

bool PreservedValue::operator==(const PreservedValue& other) const {
    return node == other.node && sameText(canon, other.canon);
}

YAMLNode ActionItem::node() const {
    auto pick = [&](const std::string& key, const std::string& canon, YAMLNode fresh) {
        const YAMLNode* kept = preservedNode(preserved, key, canon);
        return YAMLPair{key, kept ? *kept : std::move(fresh)};
    };
    return YAMLNode::mapping({
        pick("task", textCanon(task), YAMLNode::string(task)),
        pick("due", textCanon(due), due ? YAMLNode::string(*due) : YAMLNode::null()),
        pick("status", textCanon(status), YAMLNode::string(status)),
    });
}

bool ActionItem::operator==(const ActionItem& other) const {
    return sameText(task, other.task) && sameOptionalText(due, other.due) && sameText(status, other.status) &&
           samePreserved(preserved, other.preserved);
}

std::string Note::canon(const std::optional<std::vector<std::string>>& list) {
    if (!list) return "absent";
    std::string out = "l:";
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out += ",";
        const std::string& entry = (*list)[i];
        out += std::to_string(platform::graphemeClusters(entry).size()) + ":" + entry;
    }
    return out;
}

std::string Note::canon(const SpeakerNames::Map& speakers) {
    std::string out = "m:";
    bool first = true;
    for (const auto& [number, name] : speakers) {
        if (!first) out += "\n";
        first = false;
        out += std::to_string(number) + "=" + name;
    }
    return out;
}

std::string Note::toMarkdown() const {
    FrontMatterWriter writer(preserved);
    auto text = [&](const std::string& key, const std::string& value) {
        writer.preservable(key, textCanon(value), YAMLNode::string(value));
    };
    auto optionalText = [&](const std::string& key, const std::optional<std::string>& value) {
        writer.preservable(key, textCanon(value), value ? std::optional(YAMLNode::string(*value)) : std::nullopt);
    };
    auto list = [&](const std::string& key, const std::vector<std::string>& values) {
        if (!values.empty()) writer.always(key, stringSequence(values));
    };

    text("id", id);
    text("type", type);
    text("source", source);
    writer.always("captured", YAMLNode::string(captured.isoformat('T')));
    text("title", title);
    text("source_uuid", sourceUUID);
    text("engine", engine);
    text("quality", quality);
    writer.always("distilled", YAMLNode::boolean(distilled));
    text("summary", summary);
    writer.preservable("duration_sec", durationCanon(durationSec),
                       durationSec ? std::optional(YAMLNode::floating(*durationSec)) : std::nullopt);
    optionalText("transcript", transcript);
    optionalText("media", media);
    optionalText("video", video);
    optionalText("waveform", waveform);
    writer.preservable("channels", canon(channels), channels ? std::optional(stringSequence(*channels)) : std::nullopt);
    list("projects", projects);
    list("people", people);
    list("topics", topics);
    list("vocabulary", vocabulary);
    std::optional<YAMLNode> speakerNode;
    if (!speakers.empty()) {
        std::vector<YAMLPair> pairs;
        for (const auto& [number, name] : speakers) pairs.push_back({std::to_string(number), YAMLNode::string(name)});
        speakerNode = YAMLNode::mapping(std::move(pairs));
    }
    writer.preservable("speakers", canon(speakers), std::move(speakerNode));
    if (!actionItems.empty()) {
        std::vector<YAMLNode> items;
        for (const auto& item : actionItems) items.push_back(item.node());
        writer.always("action_items", YAMLNode::sequence(std::move(items)));
    }

    std::string document = YAMLEmit::document(std::move(writer).pairs());
    while (!document.empty() && document.back() == '\n') document.pop_back();
    return "---\n" + document + "\n---\n\n" + body;
}

Note Note::fromMarkdown(std::string_view text) {
    // Editors on other systems save with a byte-order mark, or with CRLF line ends
    // throughout: the same note, which the store writes in its own form when it next
    // rewrites it.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    if (text.starts_with("---\r\n")) {
        std::string lineFeeds;
        lineFeeds.reserve(text.size());
        for (std::size_t index = 0; index < text.size(); ++index) {
            if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') continue;
            lineFeeds.push_back(text[index]);
        }
        return fromMarkdown(lineFeeds);
    }
    constexpr std::string_view fence = "---\n";
    constexpr std::string_view closing = "\n---\n";
    if (!text.starts_with(fence)) throw NoteError::noFrontmatter();
    std::size_t close = text.find(closing, fence.size());
    if (close == std::string_view::npos) throw NoteError::noFrontmatter();
    std::string_view frontMatter = text.substr(fence.size(), close - fence.size());
    std::string_view body = text.substr(close + closing.size());
    if (body.starts_with('\n')) body.remove_prefix(1);

    YAMLValue document;
    try {
        document = YAMLParse::mapping(frontMatter);
    } catch (const YAMLParseError& error) {
        throw NoteError::yaml(error);
    }

    FrontMatterReader reader(document);
    Note note;
    note.captured = reader.captured();
    note.id = reader.requiredText("id");
    note.type = reader.requiredText("type");
    note.source = reader.requiredText("source");
    note.title = reader.requiredText("title");
    note.sourceUUID = reader.requiredText("source_uuid");
    note.engine = reader.requiredText("engine");
    note.quality = reader.requiredText("quality");
    note.summary = reader.summary();
    note.durationSec = reader.duration();
    note.channels = reader.channels();
    note.actionItems = reader.actionItems();
    note.transcript = reader.optionalText("transcript");
    note.media = reader.optionalText("media");
    note.video = reader.optionalText("video");
    note.waveform = reader.optionalText("waveform");
    note.projects = reader.textList("projects");
    note.people = reader.textList("people");
    note.topics = reader.textList("topics");
    note.vocabulary = reader.textList("vocabulary");
    note.speakers = reader.speakers();
    note.distilled = reader.distilled();
    note.body = std::string(body);
    note.preserved = std::move(reader).takePreserved();
    return note;
}

bool Note::operator==(const Note& other) const {
    auto sameDuration = [](const std::optional<double>& a, const std::optional<double>& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    };
    auto sameChannels = [](const std::optional<std::vector<std::string>>& a,
                           const std::optional<std::vector<std::string>>& b) {
        return a.has_value() == b.has_value() && (!a || sameTexts(*a, *b));
    };
    auto sameSpeakers = [](const SpeakerNames::Map& a, const SpeakerNames::Map& b) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i->first != j->first || !sameText(i->second, j->second)) return false;
        }
        return true;
    };
    return sameText(id, other.id) && sameText(type, other.type) && sameText(source, other.source) &&
           captured == other.captured && sameText(title, other.title) && sameText(sourceUUID, other.sourceUUID) &&
           sameText(engine, other.engine) && sameText(quality, other.quality) &&
           sameDuration(durationSec, other.durationSec) && sameOptionalText(transcript, other.transcript) &&
           sameOptionalText(media, other.media) && sameOptionalText(video, other.video) &&
           sameOptionalText(waveform, other.waveform) && sameChannels(channels, other.channels) &&
           distilled == other.distilled && sameText(summary, other.summary) && sameTexts(projects, other.projects) &&
           sameTexts(people, other.people) && sameTexts(topics, other.topics) &&
           sameTexts(vocabulary, other.vocabulary) && sameSpeakers(speakers, other.speakers) &&
           actionItems == other.actionItems && sameText(body, other.body) && samePreserved(preserved, other.preserved);
}

std::vector<std::string> validate(const Note& note) {
    std::vector<std::string> problems;
    const std::pair<const char*, const std::string*> required[] = {
        {"id", &note.id}, {"title", &note.title}, {"source_uuid", &note.sourceUUID}, {"engine", &note.engine}};
    for (const auto& [key, value] : required) {
        if (value->empty()) problems.push_back(std::string(key) + " is required and must not be empty");
    }
    auto oneOf = [&](const std::string& what, const std::string& value, const std::vector<std::string>& allowed) {
        if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
            problems.push_back(what + " " + pythonRepr(value) + " is not one of " + pythonListRepr(allowed));
        }
    };
    oneOf("type", note.type, noteTypes);
    oneOf("source", note.source, noteSources);
    oneOf("quality", note.quality, noteQualities);
    if (note.channels) {
        for (const auto& entry : *note.channels) oneOf("channels entry", entry, noteChannels);
    }
    return problems;
}

namespace {

// The timestamp text has four digits for the year, two for every other field and for the
// hours of the offset, and six for the fraction.
std::optional<std::string> capturedProblem(const NoteTimestamp& captured) {
    const auto outside = [](std::string_view field, std::int64_t value, std::int64_t highest) -> std::optional<std::string> {
        if (value >= 0 && value <= highest) return std::nullopt;
        return "captured " + std::string(field) + " " + std::to_string(value) + " is outside 0 to " + std::to_string(highest);
    };
    std::optional<std::string> problem = outside("year", captured.year, 9999);
    if (!problem) problem = outside("month", captured.month, 99);
    if (!problem) problem = outside("day", captured.day, 99);
    if (problem || !captured.hasTime) return problem;
    problem = outside("hour", captured.hour, 99);
    if (!problem) problem = outside("minute", captured.minute, 99);
    if (!problem) problem = outside("second", captured.second, 99);
    if (!problem) problem = outside("microsecond", captured.microsecond, 999999);
    if (!problem && captured.utcOffsetSeconds) {
        const std::int64_t offset = *captured.utcOffsetSeconds;
        if (offset <= -360000 || offset >= 360000) {
            problem = "captured UTC offset of " + std::to_string(offset) + " seconds is not under 100 hours";
        }
    }
    return problem;
}

std::optional<std::string> textProblem(const Note& note) {
    std::vector<std::pair<std::string_view, const std::string*>> texts = {
        {"id", &note.id}, {"type", &note.type}, {"source", &note.source}, {"title", &note.title},
        {"source_uuid", &note.sourceUUID}, {"engine", &note.engine}, {"quality", &note.quality},
        {"summary", &note.summary}, {"body", &note.body}};
    for (const auto& [key, value] : {std::pair<std::string_view, const std::optional<std::string>*>{"transcript", &note.transcript},
                                     {"media", &note.media}, {"video", &note.video}, {"waveform", &note.waveform}}) {
        if (*value) texts.emplace_back(key, &**value);
    }
    for (const auto& [key, list] : {std::pair<std::string_view, const std::vector<std::string>*>{"projects", &note.projects},
                                    {"people", &note.people}, {"topics", &note.topics}, {"vocabulary", &note.vocabulary}}) {
        for (const auto& entry : *list) texts.emplace_back(key, &entry);
    }
    if (note.channels) {
        for (const auto& entry : *note.channels) texts.emplace_back("channels", &entry);
    }
    for (const auto& [number, name] : note.speakers) texts.emplace_back("speakers", &name);
    for (const auto& item : note.actionItems) {
        texts.emplace_back("action_items", &item.task);
        texts.emplace_back("action_items", &item.status);
        if (item.due) texts.emplace_back("action_items", &*item.due);
    }
    for (const auto& [key, value] : texts) {
        if (!platform::isValidUtf8(*value)) return std::string(key) + " is not valid UTF-8";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readBackProblem(const Note& note) {
    if (auto problem = capturedProblem(note.captured)) return problem;
    if (auto problem = textProblem(note)) return problem;
    // Whatever else the writer could produce that the reader refuses.
    const std::string text = note.toMarkdown();
    if (!platform::isValidUtf8(text)) return std::string("its note file would not be valid UTF-8");
    try {
        Note::fromMarkdown(text);
    } catch (const NoteError& error) {
        return "its note file would not read back: " + error.description();
    }
    return std::nullopt;
}

}  // namespace tarnwick
