#pragma once
// The loopback model hub of hub_server.py (beside this file), started and stopped by a
// test. Its protocol, settings and scripted answers are documented at the top of the
// script; this class passes them through as JSON text.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// One request as the hub saw it.
struct HubRequest {
    std::string origin;  // "hub" or "cdn"
    std::string method;
    std::string target;  // as on the request line
    std::string path;    // without the query
    std::string query;
    bool proxied = false;  // the request line held an absolute URL
    int status = 0;        // the status answered
    std::map<std::string, std::string> headers;  // lower-case names; repeated fields joined with ", "
    std::optional<std::string> header(std::string_view name) const;  // any case
};

// A self-signed certificate for 127.0.0.1 and localhost with its key, both PEM, made by
// `openssl req` in folder; the certificate is also the authority a client trusts.
struct LoopbackCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};
LoopbackCertificate makeLoopbackCertificate(const std::filesystem::path& folder);

class HubServer {
public:
    // Serves the repositories root/<organisation>/<name>/ on two fresh ports of 127.0.0.1,
    // over https with tls.
    explicit HubServer(const std::filesystem::path& root, const std::optional<LoopbackCertificate>& tls = std::nullopt);
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    int hubPort() const { return hubPort_; }
    int cdnPort() const { return cdnPort_; }
    std::string hubURL() const;  // "http://127.0.0.1:<hub port>" (https with TLS)
    std::string cdnURL() const;  // "http://localhost:<cdn port>", where file requests are redirected

    // Sends one command object and gives the reply; throws when the reply is not ok.
    std::string command(std::string_view json);
    // settings: a JSON object such as {"page_size": 2, "etag": "weak"}.
    void configure(std::string_view settings);
    // responses: a JSON array of scripted answers for requests whose path is path.
    void script(std::string_view path, std::string_view responses);
    std::vector<HubRequest> requests();
    void clearLog();

private:
    std::string readLine();
    void stop();

    pid_t process_ = -1;
    int input_ = -1;   // the server's standard input
    int output_ = -1;  // the server's standard output
    std::string pending_;
    int hubPort_ = 0;
    int cdnPort_ = 0;
    std::string scheme_ = "http";
};

}  // namespace testsupport
