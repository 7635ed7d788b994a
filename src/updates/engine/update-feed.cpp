/*
 * Turns the feed's text into update items and picks the one to offer. parseUpdateFeed parses the
 * JSON and hands each entry to itemOf, which checks it field by field; one bad entry fails the
 * whole feed, so a caller gets the full list or an UpdateEngineError. offeredUpdate then filters
 * and compares such a list, skipping entries it can't use.
 */
#include "updates/engine/update-feed.hpp"

#include "platform/json/json-value.hpp"
#include "platform/text/base64.hpp"
#include "platform/time/rfc3339.hpp"
#include "updates/engine/update-engine-error.hpp"

namespace updates {
namespace {

// Marked noreturn because callers use the pointer or optional they have just tested straight after
// the call.
[[noreturn]] void unreadable(const std::string& why) {
    throw UpdateEngineError(UpdateEngineError::Code::feedUnreadable, "the update feed could not be read: " + why);
}

UpdateItem itemOf(const platform::JsonValue& value, std::size_t index) {
    // Counted from 1 for the message: index 0 is reported as "item 1".
    const std::string which = "item " + std::to_string(index + 1);
    UpdateItem item;
    try {
        item.feed = UpdateCheck::Feed::decode(value);
    } catch (const platform::JsonError& error) {
        unreadable(which + ": " + error.what());
    }
    const platform::JsonValue* length = value.findPresent("length");
    // The sign is checked before the cast to unsigned, where -1 would turn into
    // 18446744073709551615.
    if (length == nullptr || length->kind() != platform::JsonValue::Kind::integer || length->asInt64() < 0)
        unreadable(which + " has no \"length\" in bytes.");
    item.length = static_cast<std::uint64_t>(length->asInt64());

    const platform::JsonValue* signature = value.findPresent("signature");
    const auto decoded = signature != nullptr && signature->kind() == platform::JsonValue::Kind::string
                             ? platform::decodeBase64(signature->asString())
                             : std::nullopt;
    // The 64 counts decoded bytes, not characters of text: 88 in padded base64.
    if (!decoded || decoded->size() != 64) unreadable(which + " has no base64 Ed25519 \"signature\".");
    item.signature = *decoded;

    // The key may be absent, but a value that can't be read fails the feed instead of being
    // dropped.
    if (const platform::JsonValue* published = value.findPresent("published")) {
        const auto instant = published->kind() == platform::JsonValue::Kind::string
                                 ? platform::parseRFC3339(published->asString())
                                 : std::nullopt;
        if (!instant) unreadable(which + " has a \"published\" that is not an RFC 3339 time.");
        item.published = instant;
    }
    return item;
}

}  // namespace

std::vector<UpdateItem> parseUpdateFeed(std::string_view text) {
    platform::JsonValue document;
    try {
        document = platform::JsonValue::parse(text);
    } catch (const platform::JsonError& error) {
        unreadable(error.what());
    }
    const platform::JsonValue* items =
        document.kind() == platform::JsonValue::Kind::object ? document.findPresent("items") : nullptr;
    if (items == nullptr || items->kind() != platform::JsonValue::Kind::array) unreadable("it has no \"items\" list.");
    std::vector<UpdateItem> parsed;
    for (std::size_t i = 0; i < items->asArray().size(); ++i) parsed.push_back(itemOf(items->asArray()[i], i));
    return parsed;
}

std::optional<UpdateItem> offeredUpdate(const std::vector<UpdateItem>& items, std::string_view currentVersion,
                                        const std::vector<std::int64_t>& systemVersion) {
    const auto running = UpdateCheck::Version::parse(currentVersion);
    if (!running) return std::nullopt;
    std::optional<UpdateItem> newest;
    std::optional<UpdateCheck::Version> newestVersion;
    for (const auto& item : items) {
        const auto version = UpdateCheck::Version::parse(item.feed.version);
        // The strict comparison refuses equal versions, so a running 1.2 is not offered 1.2.0.
        if (!version || !(*running < *version) || !UpdateCheck::systemMeets(item.feed.minimumSystemVersion, systemVersion))
            continue;
        // Between equal versions the earlier item stays. Running 1.9 with items 1.10, 1.2 and
        // 1.10.0 gives the first: 1.2 is older, and 1.10.0 equals 1.10.
        if (!newestVersion || *newestVersion < *version) {
            newest = item;
            newestVersion = version;
        }
    }
    return newest;
}

}  // namespace updates
