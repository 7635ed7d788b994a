/*
 * Reads feed items and dotted versions, and decides whether an item is an update for the running
 * copy. Feed::decode only checks that the keys hold text; what the text means is judged later, by
 * downloadURL and Version::parse. decide joins these with systemMeets, and both compare versions
 * through the same ordering, so app and system versions follow one set of rules.
 */
#include "updates/update-check.hpp"

#include <algorithm>
#include <charconv>

#include "platform/http/http-client.hpp"
#include "platform/json/json-value.hpp"

namespace updates {
namespace {

std::optional<std::int64_t> versionPiece(std::string_view piece) {
    // The digit test is needed because from_chars would accept a leading minus, as in "-1".
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A number too large for 64 bits ends here: 9223372036854775808 is out of range, so the piece
    // is refused, not cut down.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// A present key of the wrong kind throws even when it is optional; only an absent one gives
// nullopt.
std::optional<std::string> textMember(const platform::JsonValue& object, std::string_view key, bool required) {
    const platform::JsonValue* member = object.findPresent(key);
    if (member == nullptr) {
        if (required) throw platform::JsonError("The update feed item has no \"" + std::string(key) + "\".");
        return std::nullopt;
    }
    if (member->kind() != platform::JsonValue::Kind::string)
        throw platform::JsonError("The update feed item's \"" + std::string(key) + "\" is not text.");
    return member->asString();
}

}  // namespace

std::optional<UpdateCheck::Version> UpdateCheck::Version::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Version version;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        // A trailing dot leaves start at the end of the text, where substr gives an empty piece:
        // "1.2." reads 1, then 2, then fails as a whole.
        const auto piece = versionPiece(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!piece) return std::nullopt;
        version.components.push_back(*piece);
        if (dot == std::string_view::npos) return version;
        start = dot + 1;
    }
}

// Pieces compare as numbers, so 1.10 is above 1.9. The ordering is weak because 1.2 and 1.2.0 are
// equivalent while their components differ.
std::weak_ordering operator<=>(const UpdateCheck::Version& a, const UpdateCheck::Version& b) {
    const std::size_t length = std::max(a.components.size(), b.components.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t left = i < a.components.size() ? a.components[i] : 0;
        const std::int64_t right = i < b.components.size() ? b.components[i] : 0;
        if (left != right) return left < right ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

UpdateCheck::Feed UpdateCheck::Feed::decode(const platform::JsonValue& object) {
    if (object.kind() != platform::JsonValue::Kind::object) throw platform::JsonError("The update feed item is not an object.");
    Feed feed;
    // Dereferencing is sound because a required key that is missing throws inside textMember.
    feed.version = *textMember(object, "version", true);
    feed.minimumSystemVersion = textMember(object, "minimumSystemVersion", false);
    feed.url = *textMember(object, "url", true);
    feed.notes = textMember(object, "notes", false);
    feed.buildDate = textMember(object, "buildDate", false);
    return feed;
}

std::optional<std::string> UpdateCheck::Feed::downloadURL() const {
    // The origin parser lower-cases the scheme and refuses a URL without a host.
    const auto origin = platform::HttpOrigin::of(url);
    // The parsed origin serves only for the test; the address is returned exactly as published.
    if (!origin || origin->scheme != "https" || origin->host.empty()) return std::nullopt;
    return url;
}

UpdateCheck::Decision UpdateCheck::decide(const Feed& feed, std::string_view current, const std::vector<std::int64_t>& osVersion) {
    const auto offered = Version::parse(feed.version);
    if (!offered) return Decision::upToDate();
    const auto running = Version::parse(current);
    if (!running) return Decision::upToDate();
    const auto address = feed.downloadURL();
    if (!address) return Decision::upToDate();
    if (!(*running < *offered)) return Decision::upToDate();
    if (!systemMeets(feed.minimumSystemVersion, osVersion)) return Decision::upToDate();
    return Decision::updateAvailable(feed.version, *address);
}

bool UpdateCheck::systemMeets(const std::optional<std::string>& minimumSystemVersion,
                              const std::vector<std::int64_t>& osVersion) {
    // Comes before the system version is read, so an item without a minimum passes even when
    // osVersion is empty.
    if (!minimumSystemVersion) return true;
    // The system's numbers go through the same reading as a version text, so an empty or
    // negative one is no version.
    std::string systemText;
    for (std::size_t i = 0; i < osVersion.size(); ++i) {
        if (i > 0) systemText += '.';
        systemText += std::to_string(osVersion[i]);
    }
    const auto minimum = Version::parse(*minimumSystemVersion);
    const auto system = Version::parse(systemText);
    // Equal is enough: {14, 0, 0} becomes "14.0.0", which is not below a minimum of "14".
    return minimum && system && !(*system < *minimum);
}

}  // namespace updates
