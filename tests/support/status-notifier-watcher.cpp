#include "support/status-notifier-watcher.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/server-process.hpp"
#include "support/support.hpp"

extern char** environ;

namespace testsupport {

StatusNotifierWatcher::StatusNotifierWatcher() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string runner = "dbus-run-session";
    std::string separator = "--";
    std::string python = systemPython();
    std::string script = (sourceDirectory() / "tests" / "support" / "status_notifier_watcher.py").string();
    std::vector<char*> argv{runner.data(), separator.data(), python.data(), script.data(), nullptr};
    const int spawned = posix_spawnp(&process_, runner.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
        process_ = -1;
        throw std::runtime_error("could not start dbus-run-session");
    }
    std::signal(SIGPIPE, SIG_IGN);
    address_ = readLine(30);
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    if (input_ >= 0) ::close(input_);  // end of input stops the watcher, and with it the bus
    if (output_ >= 0) ::close(output_);
    if (process_ > 0) {
        int status = 0;
        while (::waitpid(process_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string StatusNotifierWatcher::readLine(double seconds) {
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto part = readWithin(output_, seconds);
        if (!part) throw std::runtime_error("the status notifier watcher did not answer");
        pending_ += *part;
    }
}

std::string StatusNotifierWatcher::command(const std::string& line, double seconds) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != ssize_t(text.size())) throw std::runtime_error("the watcher stopped");
    return readLine(seconds);
}

std::vector<std::string> StatusNotifierWatcher::items() {
    return nlohmann::json::parse(command("items")).get<std::vector<std::string>>();
}

std::string StatusNotifierWatcher::waitForItem(double seconds) {
    const auto names = nlohmann::json::parse(command(fmt::format("wait {}", seconds), seconds + 30));
    return names.empty() ? std::string() : names.front().get<std::string>();
}

std::vector<StatusNotifierWatcher::MenuEntry> StatusNotifierWatcher::menu(const std::string& item) {
    const auto parsed = nlohmann::json::parse(command("layout " + item));
    if (parsed.is_object()) throw std::runtime_error("no menu: " + parsed.value("error", std::string()));
    std::vector<MenuEntry> entries;
    for (const auto& properties : parsed) {
        MenuEntry entry;
        entry.label = properties.value("label", std::string());
        entry.type = properties.value("type", std::string());
        entry.enabled = properties.value("enabled", true);
        entry.visible = properties.value("visible", true);
        entry.toggleType = properties.value("toggle-type", std::string());
        entry.toggleState = properties.value("toggle-state", -1);
        if (properties.contains("shortcut")) entry.shortcut = properties["shortcut"].get<std::vector<std::vector<std::string>>>();
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace testsupport
