/*
 * Runs a Python script as a child process and talks to it through two pipes, one JSON object per
 * line each way. The constructor spawns it and blocks until its first line names the two ports.
 * After that, configure, script, requests and clearLog all go through command, which writes one
 * line and waits in readLine for one reply, so replies pair with commands by order alone. Both the
 * destructor and a failed start end in stop, which closes the pipes and reaps the child.
 */
#include "support/hub-server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

extern char** environ;

namespace testsupport {
namespace {

using nlohmann::json;

constexpr int replyTimeoutMilliseconds = 30000;

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char above 0x7f can be.
std::string lowercase(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

std::optional<std::string> HubRequest::header(std::string_view name) const {
    auto found = headers.find(lowercase(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

LoopbackCertificate makeLoopbackCertificate(const std::filesystem::path& folder) {
    LoopbackCertificate made{folder / "loopback-certificate.pem", folder / "loopback-key.pem"};
    const auto result = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                    "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", made.key.string(), "-out",
                                    made.certificate.string()});
    if (result.status != 0) throw std::runtime_error("openssl req failed: " + result.error);
    return made;
}

HubServer::HubServer(const std::filesystem::path& root, const std::optional<LoopbackCertificate>& tls) {
    int in[2], out[2];
    // Close-on-exec keeps the test's own pipe ends out of the child. Had the child inherited
    // in[1], closing input_ would never bring it end of input. The copies made at 0 and 1 below do
    // not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string python = systemPython();
    const std::string script = (sourceDirectory() / "tests" / "support" / "hub_server.py").string();
    const std::string folder = root.string();
    std::vector<std::string> arguments{python, script, folder};
    if (tls) {
        arguments.insert(arguments.end(), {"--tls", tls->certificate.string(), tls->key.string()});
        scheme_ = "https";
    }
    std::vector<char*> args;
    // These pointers reach into the strings of arguments, so that vector must stay unchanged until
    // the spawn.
    for (auto& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);
    const int spawned = posix_spawn(&process_, python.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, since while this process held out[1], a dead server would
    // never show as end of file on output_.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // posix_spawn returns the error number. The destructor does not run for a constructor that
    // throws, so both descriptors are closed by hand.
    if (spawned != 0) {
        process_ = -1;
        close(input_);
        close(output_);
        throw std::runtime_error("could not start " + python);
    }
    std::signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not kill it
    try {
        const json ports = json::parse(readLine());
        hubPort_ = ports.at("hub_port").get<int>();
        cdnPort_ = ports.at("cdn_port").get<int>();
    } catch (...) {
        stop();
        throw;
    }
}

HubServer::~HubServer() { stop(); }

void HubServer::stop() {
    // Each member goes back to -1 once released, so a second call does nothing.
    if (input_ >= 0) close(input_);  // end of input stops the server
    input_ = -1;
    if (output_ >= 0) close(output_);
    output_ = -1;
    if (process_ <= 0) return;
    using namespace std::chrono;
    const auto giveUp = steady_clock::now() + seconds(10);
    int status = 0;
    // Zero means the child still runs. After ten seconds it is killed, and the blocking waitpid
    // then collects it so that no zombie remains.
    while (waitpid(process_, &status, WNOHANG) == 0) {
        if (steady_clock::now() > giveUp) {
            kill(process_, SIGKILL);
            waitpid(process_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    process_ = -1;
}

std::string HubServer::hubURL() const { return scheme_ + "://127.0.0.1:" + std::to_string(hubPort_); }

std::string HubServer::cdnURL() const { return scheme_ + "://localhost:" + std::to_string(cdnPort_); }

std::string HubServer::readLine() {
    while (true) {
        // Bytes past the line feed stay for the next call: with "a\nb" pending, this returns "a"
        // and keeps "b".
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd ready{output_, POLLIN, 0};
        // The limit covers one wait for bytes, not the whole line, and starts afresh after a
        // signal.
        const int polled = poll(&ready, 1, replyTimeoutMilliseconds);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) throw std::runtime_error("the hub server did not answer");
        char buffer[65536];
        const ssize_t count = read(output_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("the hub server stopped");
        pending_.append(buffer, static_cast<size_t>(count));
    }
}

std::string HubServer::command(std::string_view message) {
    // Parsing and dumping folds a message laid out over several lines into one, as line feeds
    // inside strings come out escaped. Malformed JSON throws before anything is sent.
    std::string line = json::parse(message).dump() + "\n";
    for (size_t written = 0; written < line.size();) {
        // A pipe may take only part of a long line, so the rest is sent from where the last write
        // ended.
        const ssize_t count = write(input_, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("the hub server stopped");
        written += static_cast<size_t>(count);
    }
    std::string reply = readLine();
    const json parsed = json::parse(reply);
    // A reply without "ok" counts as a refusal, and one without "error" is quoted whole.
    if (!parsed.value("ok", false)) throw std::runtime_error("hub server refused " + std::string(message) + ": " + parsed.value("error", reply));
    return reply;
}

void HubServer::configure(std::string_view settings) {
    json message = json::parse(settings);
    // Set after parsing, so it replaces any "command" key in settings.
    message["command"] = "configure";
    command(message.dump());
}

void HubServer::script(std::string_view path, std::string_view responses) {
    command(json{{"command", "script"}, {"path", path}, {"responses", json::parse(responses)}}.dump());
}

std::vector<HubRequest> HubServer::requests() {
    std::vector<HubRequest> found;
    const json reply = json::parse(command(R"({"command": "log"})"));
    for (const json& entry : reply.at("requests")) {
        HubRequest request;
        request.origin = entry.at("origin");
        request.method = entry.at("method");
        request.target = entry.at("target");
        request.path = entry.at("path");
        request.query = entry.at("query");
        request.proxied = entry.at("proxied");
        request.status = entry.at("status");
        request.headers = entry.at("headers").get<std::map<std::string, std::string>>();
        found.push_back(std::move(request));
    }
    return found;
}

void HubServer::clearLog() { command(R"({"command": "clear_log"})"); }

}  // namespace testsupport
