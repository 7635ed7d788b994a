/*
 * Runs a Python helper script as a child process and talks to it over two pipes, one text line per
 * command and one per answer. The service description goes in as a JSON argument, and the first
 * line back is the bus address. After that each public call sends one command and reads its reply
 * before returning, so requests and replies stay in step. Closing the input pipe is what ends the
 * helper.
 */
#include "support/service-mock.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/server-process.hpp"
#include "support/support.hpp"

extern char** environ;

namespace testsupport {

ServiceMock::ServiceMock(const std::string& name, const std::string& path, const std::string& interface,
                         const std::vector<Method>& methods) {
    nlohmann::json service{{"name", name}, {"path", path}, {"interface", interface}, {"methods", nlohmann::json::array()}};
    for (const auto& method : methods) {
        // Sent as an array of four strings whose order carries the meaning; setMethod uses the
        // same order.
        service["methods"].push_back({method.name, method.inSignature, method.outSignature, method.code});
    }
    std::string description = service.dump();
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets just the copies at 0
    // and 1. If it inherited the write end of its own input, closing input_ would never reach it
    // as end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = systemPython();
    std::string script = (sourceDirectory() / "tests" / "support" / "service_mock.py").string();
    std::vector<char*> argv{python.data(), script.data(), description.data(), nullptr};
    int spawned = posix_spawn(&process_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
        process_ = -1;
        throw std::runtime_error("could not start " + python);
    }
    // For the whole process: writing to a helper that has ended then fails with an error, which
    // command turns into an exception, and does not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    address_ = readLine();
}

// The input must be closed before the wait, as waitpid has no deadline and the helper runs until
// its input ends.
ServiceMock::~ServiceMock() {
    if (input_ >= 0) ::close(input_);  // end of input stops the service and the bus
    if (output_ >= 0) ::close(output_);
    if (process_ > 0) {
        int status = 0;
        while (::waitpid(process_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Allows 30 s for each read and keeps bytes past the line feed in pending_ for the next reply.
std::string ServiceMock::readLine() {
    if (auto line = readLineWithin(output_, pending_, 30)) return *line;
    throw std::runtime_error("the service mock did not answer");
}

std::string ServiceMock::command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != ssize_t(text.size())) throw std::runtime_error("the mock stopped");
    return readLine();
}

// Each element of the reply is a pair: the method's name, then the list of its arguments.
std::vector<std::pair<std::string, std::vector<std::string>>> ServiceMock::calls() {
    auto parsed = nlohmann::json::parse(command("calls"));
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    for (auto& call : parsed) calls.emplace_back(call.at(0).get<std::string>(), call.at(1).get<std::vector<std::string>>());
    return calls;
}

void ServiceMock::setMethod(const Method& method) {
    const nlohmann::json description{method.name, method.inSignature, method.outSignature, method.code};
    if (command("method " + description.dump()) != "ok") throw std::runtime_error("the mock did not take the method");
}

void ServiceMock::emitSignal(const std::string& name, const std::string& signature, const std::string& argumentsJson) {
    // The arguments are parsed here first, so malformed JSON throws before anything is sent.
    const nlohmann::json description{name, signature, nlohmann::json::parse(argumentsJson)};
    if (command("signal " + description.dump()) != "ok") throw std::runtime_error("the mock did not emit " + name);
}

}  // namespace testsupport
