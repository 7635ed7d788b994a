// Listing a repository: depth-first in server order, paged by Link, with content ids,
// and bounded against a hub that lists for ever.

#include "sonavel/shared/download/hf-tree-lister.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "hub-fixture.hpp"
#include "platform/digest/digest.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Kind = RemoteFile::ContentID::Kind;

constexpr Repo repo = Repo::vad;

// Lists the hub's repository over real HTTP through the client's session; the bounds test further
// down feeds the lister from memory instead.
class TreeListerTest : public testing::HubFixture {
protected:
    std::vector<RemoteFile> list(std::string_view startingAt = "", HFTreeLister::IncludeRule include = {}) {
        // An empty rule can't be called, so leaving it out here means that every file and folder
        // is taken.
        if (!include) include = [](std::string_view, bool) { return true; };
        return HFTreeLister::listTree(remotePath(repo), "main", startingAt, include, HFTreeLister::fetch(HFClient::session()));
    }
};

// The id git gives a file kept in the repository itself: for "{}" it is the SHA-1 of "blob 2", a
// zero byte and the two characters.
std::string gitBlob(const std::string& content) {
    return platform::lowercaseHex(platform::sha1("blob " + std::to_string(content.size()) + std::string(1, '\0') + content));
}

TEST_F(TreeListerTest, ListsDepthFirstInServerOrderAcrossPages) {
    serve(repo, "a.txt", "alpha");
    serve(repo, "b/c.bin", std::string(300, 'c'));
    serve(repo, "d.json", "{}");
    serve(repo, "e/skipped.txt", "never listed");
    // One entry a page makes the listing follow a Link for each further entry. With the LFS limit
    // at 100, the 300-byte file is listed by its SHA-256 and the small ones by their blob id.
    hub->configure(R"({"page_size": 1, "lfs_min_size": 100})");
    // The rule is asked about folders as well as files. Turning down the folder e must save the
    // request for its listing, not just drop its files afterwards.
    const auto files = list("", [](std::string_view path, bool isDirectory) { return !(isDirectory && path == "e"); });
    const std::vector<RemoteFile> expected{
        {"a.txt", 5, RemoteFile::ContentID{Kind::gitBlobSHA1, gitBlob("alpha")}},
        {"b/c.bin", 300, RemoteFile::ContentID{Kind::lfsSHA256, platform::lowercaseHex(platform::sha256(std::string(300, 'c')))}},
        {"d.json", 2, RemoteFile::ContentID{Kind::gitBlobSHA1, gitBlob("{}")}},
    };
    EXPECT_EQ(files, expected);
    for (const auto& request : hub->requests()) EXPECT_EQ(request.path.find("/tree/main/e"), std::string::npos);
    EXPECT_EQ(list("b").size(), 1u);
}

TEST_F(TreeListerTest, FolderNamesAreEncodedInTheNextListingURL) {
    // Each name would go wrong unencoded: # starts a fragment, ? starts a query, and % starts an
    // escape. "g%20h" must be sent as "g%2520h", or the server would decode it to "g h".
    const std::vector<std::string> folders = {"a b", "c#d", "e?f", "g%20h", "i%j"};
    for (const auto& name : folders) serve(repo, name + "/x.bin", "bytes of " + name);
    std::vector<std::string> paths;
    for (const auto& file : list()) paths.push_back(file.path);
    std::vector<std::string> expected;
    for (const auto& name : folders) expected.push_back(name + "/x.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    std::vector<std::string> targets;
    // The target is compared as it was sent, with its escapes, because a decoded path would hide a
    // wrong encoding.
    for (const auto& request : hub->requests()) targets.push_back(request.target);
    const std::string tree = "/api/models/" + remotePath(repo) + "/tree/main";
    EXPECT_EQ(targets, (std::vector<std::string>{tree, tree + "/a%20b", tree + "/c%23d", tree + "/e%3Ff", tree + "/g%2520h",
                                                 tree + "/i%25j"}));
}

TEST_F(TreeListerTest, ARepeatedPageEndsTheLevelWithWhatItGave) {
    serve(repo, "a.txt", "alpha");
    // The page names itself as the next one. The lister must notice the repeat, keep the one file
    // it has and log the stop, rather than fail or go round again.
    hub->configure(R"({"repeat_link": true})");
    EXPECT_EQ(list().size(), 1u);
    EXPECT_TRUE(wasLogged("Pagination cursor for repo root repeats " + hub->hubURL() + "/api/models/" + remotePath(repo) +
                          "/tree/main; stopping after 1 page(s)."));
}

TEST_F(TreeListerTest, RateLimitsHtmlPagesAndOfflineModeEndTheListing) {
    const std::string sub = "/api/models/" + remotePath(repo) + "/tree/main/sub";
    // One answer for each of the two listings below. The first must fail on the 503 at once, since
    // a retry would use up the HTML page meant for the second.
    hub->script(sub, R"([{"status": 503}, {"status": 502, "html": true}])");
    try {
        list("sub");
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Hugging Face rate limit encountered: Rate limited while listing files in sub (HTTP 503)");
    }
    try {
        list("sub");
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        // The HTML body decides here: this 502 is reported as a page in place of JSON and not as a
        // rate limit.
        EXPECT_EQ(error.errorCase(), DownloadError::Case::htmlErrorResponse);
    }
    // The two listings above left requests in the log, and the offline check needs it empty to
    // prove that nothing was sent.
    hub->clearLog();
    HFClient::setOfflineMode(true);
    try {
        list();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Sonavel offline mode: listTree(/api/models/" + remotePath(repo) + "/tree/main) blocked");
    }
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(TreeListerTest, TheNextPageOnAnotherHostGetsNoToken) {
    serve(repo, "a.txt", "alpha");
    serve(repo, "b.txt", "beta");
    // The first page comes from the hub, but its Link leads to the cdn, which is another origin.
    hub->configure(R"({"page_size": 1, "link_origin": "cdn"})");
    setenv("HF_TOKEN", "secret", 1);
    const auto files = list();
    // The environment belongs to the whole process, so the token is taken out before the checks,
    // where a failed ASSERT would leave the test early.
    unsetenv("HF_TOKEN");
    EXPECT_EQ(files.size(), 2u);
    const auto requests = hub->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[1].origin, "cdn");
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

// A listing served from memory: path of the page URL to its body and Link target.
struct Pages {
    std::map<std::string, std::pair<std::string, std::string>> byURL;
    // Answers the URLs that byURL lacks. Where a case leaves it empty, calling it throws, so a
    // request the case did not foresee fails the test.
    std::function<std::pair<std::string, std::string>(const std::string& url)> generate;
    int requests = 0;

    HFTreeLister::PageFetch fetch() {
        // The returned function holds a pointer to this object, so the Pages must outlive the
        // listing.
        return [this](const std::string& url) {
            ++requests;
            const auto [body, next] = byURL.contains(url) ? byURL.at(url) : generate(url);
            platform::HttpResponse response;
            response.status = 200;
            response.body = body;
            // An empty target means no Link header, which ends the level.
            if (!next.empty()) response.headers.add("Link", "<" + next + ">; rel=\"next\"");
            return response;
        };
    }
};

TEST(TreeListerBoundsTest, EntriesAndHubsThatWouldListForEverAreCut) {
    // The pages are looked up by their full URL as text, so the base must be the one that root
    // spells out.
    ModelRegistry::setBaseURL("https://hub.test");
    const std::string root = "https://hub.test/api/models/org/r/tree/main";
    const auto all = [](std::string_view, bool) { return true; };
    struct Case {
        const char* name;
        std::function<void(Pages&)> serve;
        std::optional<std::vector<RemoteFile>> files;  // none: the listing fails with invalidResponse
    };
    const Case cases[] = {
        {"entry fields", [&](Pages& pages) {
             // A size of 1.5 counts as unknown and becomes -1, as does a missing one. The LFS id
             // is preferred to the plain oid beside it, and the entry without a path and the one
             // of type link are dropped.
             pages.byURL[root] = {R"([{"type": "file", "path": "a", "size": 1.5, "lfs": null, "oid": "ab"},
                                      {"type": "file", "path": "b", "lfs": {"oid": "cd"}, "oid": "ef"},
                                      {"type": "file"}, {"type": "link", "path": "c"}])", ""};
         }, std::vector<RemoteFile>{{"a", -1, std::nullopt}, {"b", -1, RemoteFile::ContentID{Kind::lfsSHA256, "cd"}}}},
        {"a folder that lists itself", [&](Pages& pages) {
             pages.byURL[root] = {R"([{"type": "directory", "path": "a"}])", ""};
             // The folder names itself twice, once plainly and once through "..". Neither may be
             // followed, so a/f appears once and the listing ends.
             pages.byURL[root + "/a"] = {R"([{"type": "directory", "path": "a"}, {"type": "directory", "path": "x/../a"},
                                             {"type": "file", "path": "a/f"}])", ""};
         }, std::vector<RemoteFile>{{"a/f", -1, std::nullopt}}},
        {"folders without end", [&](Pages& pages) {
             pages.generate = [&](const std::string& url) {
                 // Cuts root and the slash after it: for the page of d/d this leaves "d/d", whose
                 // only entry is then d/d/d, one level deeper at each request.
                 const std::string folder = url.substr(root.size() + 1);
                 return std::pair(R"([{"type": "directory", "path": ")" + folder + R"(/d"}])", std::string());
             };
             pages.byURL[root] = {R"([{"type": "directory", "path": "d"}])", ""};
         }, std::nullopt},
        {"pages without end", [&](Pages& pages) {
             // The counter gives each page a new cursor, so the check for a repeated link can't
             // end this listing and the limit on pages has to.
             pages.generate = [&, cursor = 0](const std::string&) mutable {
                 return std::pair(std::string("[]"), root + "?cursor=" + std::to_string(++cursor));
             };
         }, std::nullopt},
        {"not an array of objects", [&](Pages& pages) { pages.byURL[root] = {R"([1])", ""}; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pages pages;
        c.serve(pages);
        try {
            // A listing that returns where an error was due fails here too, since a list of files
            // is unequal to an empty optional.
            EXPECT_EQ(HFTreeLister::listTree("org/r", "main", "", all, pages.fetch()), c.files);
        } catch (const DownloadError& error) {
            EXPECT_FALSE(c.files.has_value());
            EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
        }
        // Checked after success and failure alike: giving up is not enough if it comes after more
        // requests than the limit.
        EXPECT_LE(pages.requests, HFTreeLister::maxPages);
    }
}

}  // namespace
}  // namespace sonavel
