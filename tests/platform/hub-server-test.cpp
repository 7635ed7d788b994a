// The loopback hub that the download tests stand on: its listings must carry the
// hub's content ids and paging, and its scripted answers must come in order.

#include "support/hub-server.hpp"

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/digest/digest.hpp"
#include "platform/http/http-client.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HubServer;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Builds a small model tree on disk, serves it through a hub and fetches from it over HTTP. The
// members' order matters: destruction runs backwards, so the client goes first, then the hub, and
// the folder the hub was given goes last.
class LoopbackHub : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder / "org" / "model" / "sub");
        writeFile(folder / "org" / "model" / "a.txt", "alpha");
        // 2000 bytes, so that an LFS threshold of 1000 separates this file from the 5-byte a.txt.
        writeFile(folder / "org" / "model" / "big.bin", std::string(2000, 'b'));
        writeFile(folder / "org" / "model" / "sub" / "c.txt", "gamma");
        hub.emplace(folder.path());
    }

    HttpResponse get(const std::string& url) const { return client.fetch({.url = url}, 1 << 20); }

    TemporaryFolder folder;
    // Optional because the hub is constructed in SetUp, after the tree has been written.
    std::optional<HubServer> hub;
    HttpClient client{HttpClientConfig{.proxies = ProxyTable{}}};
};

// Git hashes a header before the content: "alpha" is hashed as "blob 5", a NUL byte, then "alpha".
// The NUL is appended as a one-character string because a "\0" literal would count as empty and
// add nothing.
std::string gitBlobId(const std::string& content) {
    return lowercaseHex(sha1("blob " + std::to_string(content.size()) + std::string(1, '\0') + content));
}

TEST_F(LoopbackHub, ListsOneLevelPerPageWithTheHubsContentIds) {
    // With two entries a page, the tree's three entries split into a.txt and big.bin, then sub.
    hub->configure(R"({"page_size": 2, "lfs_min_size": 1000})");
    const std::string first = hub->hubURL() + "/api/models/org/model/tree/main";
    const HttpResponse page1 = get(first);
    const json entries = json::parse(page1.body);
    ASSERT_EQ(entries.size(), 2u);
    // Compares the whole object, so an extra key such as lfs on a small file would fail.
    EXPECT_EQ(entries[0], (json{{"type", "file"}, {"path", "a.txt"}, {"size", 5}, {"oid", gitBlobId("alpha")}}));
    EXPECT_EQ(entries[1]["path"], "big.bin");
    EXPECT_EQ(entries[1]["size"], 2000);
    // The LFS id is the SHA-256 of the bare content, without the header that goes into a blob id.
    EXPECT_EQ(entries[1]["lfs"]["oid"], lowercaseHex(sha256(std::string(2000, 'b'))));
    // The cursor equals the number of entries already delivered.
    EXPECT_EQ(page1.headers.value("Link"), "<" + first + "?cursor=2>; rel=\"next\"");

    const HttpResponse page2 = get(first + "?cursor=2");
    const json rest = json::parse(page2.body);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["type"], "directory");
    EXPECT_EQ(rest[0]["path"], "sub");
    // A missing Link header is what marks the last page.
    EXPECT_EQ(page2.headers.value("Link"), std::nullopt);

    // Paths are relative to the repository's root, not to the folder being listed.
    EXPECT_EQ(json::parse(get(first + "/sub").body)[0]["path"], "sub/c.txt");
    hub->configure(R"({"link_origin": "cdn"})");
    EXPECT_TRUE(get(first).headers.value("Link").value_or("").starts_with("<" + hub->cdnURL() + "/api/models/"));
    EXPECT_EQ(get(hub->hubURL() + "/api/models/org/other/tree/main").status, 404);
}

TEST_F(LoopbackHub, AnswersScriptedResponsesInOrderThenTheRealOne) {
    const std::string path = "/org/model/resolve/main/a.txt";
    // Four entries give five scripted answers, since the last counts twice; the sixth request
    // reaches the file itself.
    hub->script(path, R"([{"status": 503, "retry_after": "10"}, {"status": 429, "retry_after_in": 60},
                          {"status": 502, "html": true}, {"status": 404, "count": 2}])");
    struct Case {
        int status;
        std::optional<std::string> retryAfter;  // "date" for an HTTP date about a minute ahead
        std::string bodyStart;
    };
    const Case cases[] = {{503, "10", "{"}, {429, "date", "{"}, {502, std::nullopt, "<!DOCTYPE html>"}, {404, std::nullopt, "{"}, {404, std::nullopt, "{"}, {200, std::nullopt, "alpha"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const HttpResponse response = get(hub->hubURL() + path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(response.body.starts_with(c.bodyStart)) << response.body;
        const auto retryAfter = response.headers.value("Retry-After");
        // An empty optional compares unequal to "date", so cases without the header go to the else
        // branch and must match nullopt there.
        if (c.retryAfter == "date") {
            std::tm parsed{};
            ASSERT_TRUE(retryAfter.has_value());
            ASSERT_NE(strptime(retryAfter->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << *retryAfter;
            // timegm reads the fields as UTC; mktime would shift them by the local time zone.
            // Whole seconds and the request's own duration can turn 60 into 59, hence the bounds
            // of 50 and 70.
            const double ahead = std::difftime(timegm(&parsed), std::time(nullptr));
            EXPECT_GT(ahead, 50);
            EXPECT_LT(ahead, 70);
        } else {
            EXPECT_EQ(retryAfter, c.retryAfter);
        }
    }
}

}  // namespace
}  // namespace platform
