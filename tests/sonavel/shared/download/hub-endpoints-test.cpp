// Where the hub is, how its URLs are formed, and what the client reads from its answers:
// tokens, HTML pages, next-page links and Retry-After.

#include <memory>

#include <gtest/gtest.h>

#include "hub-fixture.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

#include "platform/errors/domain-error.hpp"
#include "platform/http/http-error.hpp"
#include "platform/log/system-log.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/retry-policy.hpp"

namespace sonavel {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookup(Environment environment) {
    return [environment = std::move(environment)](const std::string& name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

TEST(ModelRegistryTest, TheBaseComesFromAnAssignmentThenTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> assigned;
        Environment environment;
        std::string base;
    };
    const Case cases[] = {
        {"default", std::nullopt, {}, "https://huggingface.co"},
        {"REGISTRY_URL first", std::nullopt, {{"REGISTRY_URL", "http://a"}, {"MODEL_REGISTRY_URL", "http://b"}}, "http://a"},
        {"MODEL_REGISTRY_URL", std::nullopt, {{"MODEL_REGISTRY_URL", "http://b/"}}, "http://b/"},
        {"empty but present", std::nullopt, {{"REGISTRY_URL", ""}, {"MODEL_REGISTRY_URL", "http://b"}}, ""},
        {"assignment wins", "http://c", {{"REGISTRY_URL", "http://a"}}, "http://c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelRegistry::baseURL(c.assigned, lookup(c.environment)), c.base);
    }
}

TEST(ModelRegistryTest, OverridesMatchWholePathComponentsLongestFirst) {
    ModelRegistry::setBaseURL("http://hub.test/");
    ModelRegistry::setRepoOverrides({{"org/a", "mirror/b"}, {"org/a/b", "deep/x"}});
    ModelRegistry::setRevisionOverrides({{"org/a", "pinned"}});
    struct Case {
        std::string path;
        std::string mapped;
        std::string revision;
    };
    const Case cases[] = {
        {"org/a", "mirror/b", "pinned"},
        {"org/a/sub", "mirror/b/sub", "pinned"},
        {"org/a/b/c", "deep/x/c", "pinned"},
        {"org/ab", "org/ab", "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ModelRegistry::mapRepoPath(c.path), c.mapped);
        EXPECT_EQ(ModelRegistry::mapRevision(c.path, "main"), c.revision);
    }
    // Pieces go in verbatim: the trailing "/" of the base doubles, the revision is not mapped.
    EXPECT_EQ(ModelRegistry::resolveModel("org/a", "dir/f.bin", "rev"), "http://hub.test//mirror/b/resolve/rev/dir/f.bin");
    EXPECT_EQ(ModelRegistry::apiModels("org/ab", "tree/main"), "http://hub.test//api/models/org/ab/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d/s", "main"), "http://hub.test//datasets/d/s/resolve/main");
    try {
        ModelRegistry::resolveModel("org/a", "a file", "main");
        ADD_FAILURE() << "no error";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_EQ(error.description(), "Invalid URL construction: http://hub.test//mirror/b/resolve/main/a file");
    }
    ModelRegistry::setRepoOverrides({});
    ModelRegistry::setRevisionOverrides({});
}

TEST(ModelRegistryTest, ProxiesNeedAHostAndAPortAndNeverShowCredentials) {
    auto sink = std::make_shared<platform::MemoryLogSink>();
    auto previous = platform::replaceSystemLogSink(sink);
    using Entry = std::optional<std::pair<std::string, int>>;  // host and port
    const auto entry = [](const std::optional<platform::HttpProxy>& proxy) -> Entry {
        if (!proxy) return std::nullopt;
        return std::pair(proxy->host, proxy->port);
    };
    struct Case {
        const char* name;
        Environment environment;
        Entry https;
        Entry http;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"https only", {{"https_proxy", "http://proxy.test:3128"}}, std::pair("proxy.test", 3128), std::nullopt,
         {"Configured HTTPS proxy: proxy.test:3128"}},
        {"both, credentials ignored", {{"https_proxy", "http://u:p@a.test:1"}, {"http_proxy", "socks5://[::1]:8080/x"}},
         std::pair("a.test", 1), std::pair("::1", 8080), {"Configured HTTPS proxy: a.test:1", "Configured HTTP proxy: ::1:8080"}},
        {"no port", {{"http_proxy", "http://user:secret@proxy.test"}}, std::nullopt, std::nullopt,
         {"Invalid HTTP proxy URL: http://proxy.test"}},
        {"upper case is not read", {{"HTTPS_PROXY", "http://proxy.test:1"}}, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink->clear();
        const auto table = ModelRegistry::configureProxySettings(lookup(c.environment));
        EXPECT_EQ(table.has_value(), c.https || c.http);  // no table leaves the client its own settings
        EXPECT_EQ(table ? entry(table->https) : std::nullopt, c.https);
        EXPECT_EQ(table ? entry(table->http) : std::nullopt, c.http);
        std::vector<std::string> lines;
        for (const auto& record : sink->records()) lines.push_back(record.message);
        EXPECT_EQ(lines, c.lines);
    }
    platform::replaceSystemLogSink(previous);
}

class HubSessionTest : public testing::HubFixture {};

TEST_F(HubSessionTest, OnlyTheProxyTableOfTheRegistryReachesTheTransfer) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    struct Case {
        const char* name;
        Environment environment;
        bool proxied;
    };
    const Case cases[] = {
        {"a proxy without a port is refused, not given one", {{"http_proxy", "http://127.0.0.1"}}, false},
        {"names the registry never reads", {{"HTTP_PROXY", closed}, {"HTTPS_PROXY", closed}, {"ALL_PROXY", closed}, {"all_proxy", closed}}, false},
        {"a proxy the registry takes", {{"http_proxy", hub->hubURL()}}, true},
    };
    const std::string url = hub->hubURL() + "/api/models/" + remotePath(Repo::vad) + "/tree/main";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<testsupport::ScopedEnvironmentVariable>> variables;
        for (const auto& [name, value] : c.environment) {
            variables.push_back(std::make_unique<testsupport::ScopedEnvironmentVariable>(name, value));
        }
        hub->clearLog();
        const platform::HttpClient client(HFClient::sessionConfiguration());
        EXPECT_EQ(client.fetch({.url = url}, 1 << 16).status, 404);  // no such repository on the hub: but answered
        const auto log = hub->requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].proxied, c.proxied);
    }
}

TEST(HFClientTest, TheFirstTokenVariablePresentWinsAndIsBoundToTheHubsOrigin) {
    struct Case {
        Environment environment;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"HUGGINGFACEHUB_API_TOKEN", "c"}, {"HUGGING_FACE_HUB_TOKEN", "b"}}, "b"},
        {{{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::huggingFaceToken(lookup(c.environment)), c.token);

    ModelRegistry::setBaseURL("https://Hub.Test");
    const auto bearer = HFClient::hubBearer(lookup({{"HF_TOKEN", "secret"}}));
    ASSERT_TRUE(bearer.has_value());
    EXPECT_EQ(bearer->token, "secret");
    EXPECT_EQ(bearer->origin, (platform::HttpOrigin{"https", "hub.test", 443}));
    EXPECT_FALSE(HFClient::hubBearer(lookup({})).has_value());
}

TEST(HFClientTest, RecognisesHtmlWhereJsonOrAModelFileWasExpected) {
    struct Case {
        const char* name;
        std::string body;
        bool html;
        std::optional<std::string> snippet;  // what validateJSONResponse throws with, if it throws
    };
    const std::string longPage = "<html>" + std::string(200, 'x');
    const std::string jsonCutInCharacter = "[" + std::string(510, ' ') + "\xC3\xA9]";
    const Case cases[] = {
        {"doctype in capitals after spaces", "  \n<!DOCTYPE HTML><html></html>", true, "<!DOCTYPE HTML><html></html>"},
        {"XML declaration", "<?xml version=\"1.0\"?><Error/>", true, "<?xml version=\"1.0\"?><Error/>"},
        {"other markup", "<Error>denied</Error>", false, "<Error>denied</Error>"},
        {"JSON array", "[{\"path\": \"a\"}]", false, std::nullopt},
        {"first 100 characters", longPage, true, longPage.substr(0, 100)},
        {"JSON cut inside a character", jsonCutInCharacter, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HFClient::looksLikeHTML(c.body), c.html);
        try {
            HFClient::validateJSONResponse(c.body, "sub");
            EXPECT_FALSE(c.snippet.has_value());
        } catch (const DownloadError& error) {
            ASSERT_TRUE(c.snippet.has_value());
            EXPECT_EQ(std::get<DownloadError::HtmlErrorResponse>(error.payload()).snippet, *c.snippet);
        }
    }
}

platform::HttpResponse withHeader(const std::string& name, const std::string& value) {
    platform::HttpResponse response;
    response.headers.add(name, value);
    return response;
}

TEST(HFClientTest, FindsTheNextPageLink) {
    struct Case {
        const char* name;
        std::string link;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {"second entry", R"(<https://h/p1>; rel="prev", <https://h/p3>; rel="next")", "https://h/p3"},
        {"unquoted", "<https://h/p2>; rel=next", "https://h/p2"},
        {"capitals", "<https://h/P2>; REL=NEXT", "https://h/P2"},
        {"among words", R"(<https://h/p2>; rel="last next")", "https://h/p2"},
        {"no rel", "<https://h/p2>; title=x", std::nullopt},
        {"only last", R"(<https://h/p9>; rel="last")", std::nullopt},
        {"comma inside the target", R"(<https://h/p?a=1,2>; rel="next")", "https://h/p?a=1,2"},
        {"comma inside a quoted value ends the entry", R"(<https://h/p1>; rel="prev,next")", std::nullopt},
        {"a relative target cannot be followed", R"(</p2>; rel="next")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.link)), c.next);
    }
    EXPECT_EQ(HFClient::nextPageURL(platform::HttpResponse{}), std::nullopt);
}

TEST(HFClientTest, ReadsRetryAfterAsSecondsOrAnHttpDate) {
    const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        std::string value;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"120", 120}, {"0", 0}, {"-5", 0}, {"1.5", 1.5}, {" 5", std::nullopt}, {"soon", std::nullopt},
        {"Tue, 14 Nov 2023 22:14:20 GMT", 60}, {"Tue, 14 Nov 2023 22:00:00 GMT", 0}, {"Tue, 14 Nov 2023 22:14:20 PST", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), now), c.seconds);
    }
    EXPECT_EQ(HFClient::retryAfter(platform::HttpResponse{}, now), std::nullopt);
}

TEST(HFClientTest, TransportFailuresBecomeTheUrlErrorsTheRetryPolicyClassifies) {
    using Kind = platform::HttpErrorKind;
    struct Case {
        Kind kind;
        long code;
        bool retryable;
        bool cancellation;
    };
    const Case cases[] = {
        {Kind::timedOut, -1001, true, false},          {Kind::cannotFindHost, -1003, true, false},
        {Kind::cannotConnectToHost, -1004, true, false}, {Kind::networkConnectionLost, -1005, true, false},
        {Kind::dnsLookupFailed, -1006, true, false},   {Kind::notConnectedToInternet, -1009, true, false},
        {Kind::secureConnectionFailed, -1200, true, false}, {Kind::cancelled, -999, false, true},
        {Kind::badURL, -1000, false, false},           {Kind::tooManyRedirects, -1007, false, false},
        {Kind::responseTooLarge, -1103, false, false}, {Kind::other, -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto error = HFClient::transportError(platform::HttpError(c.kind, "http://h/x", "detail"));
        try {
            std::rethrow_exception(error);
        } catch (const platform::DomainError& domainError) {
            EXPECT_EQ(domainError.domain(), "NSURLErrorDomain");
            EXPECT_EQ(domainError.code(), c.code);
            EXPECT_TRUE(domainError.description().ends_with("(detail)"));
        }
        EXPECT_EQ(RetryPolicy::isRetryable(error), c.retryable);
        EXPECT_EQ(RetryPolicy::isCancellation(error), c.cancellation);
    }
}

}  // namespace
}  // namespace sonavel
