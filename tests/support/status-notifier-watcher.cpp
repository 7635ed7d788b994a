/*
 * Drives a Python watcher on a private session bus and turns its JSON replies into C++ values.
 * Each query sends one text command through watcher_ and parses the single answer. Several replies
 * have two shapes, the wanted value or an object with an error, and the latter becomes an
 * exception. watcher_ is null until startWatching has run, so an object built with false needs
 * that call before its first query.
 */
#include "support/status-notifier-watcher.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace testsupport {

StatusNotifierWatcher::StatusNotifierWatcher(bool watching) {
    if (watching) startWatching();
}

void StatusNotifierWatcher::startWatching() {
    // A second call keeps the running watcher and the items it has registered.
    if (watcher_) return;
    const std::string script = (sourceDirectory() / "tests" / "support" / "status_notifier_watcher.py").string();
    watcher_ = std::make_unique<LineProcess>(ServerProcess::Options{
        {systemPython(), script}, {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}, folder_ / "watcher.log", {}});
    watcher_->readLine(30);  // the bus address, once the watcher's name is owned
}

StatusNotifierWatcher::~StatusNotifierWatcher() = default;

std::vector<std::string> StatusNotifierWatcher::items() {
    return nlohmann::json::parse(watcher_->ask("items")).get<std::vector<std::string>>();
}

std::string StatusNotifierWatcher::waitForItem(double seconds) {
    // The watcher does the waiting, so the reply gets 30 s more than that: for 5 s the limit is 35
    // s. A wait in which nothing registers can then come back as an empty list before the limit
    // for the answer is reached.
    const auto names = nlohmann::json::parse(watcher_->ask(fmt::format("wait {}", seconds), seconds + 30));
    return names.empty() ? std::string() : names.front().get<std::string>();
}

int StatusNotifierWatcher::show(const std::string& item) {
    const auto parsed = nlohmann::json::parse(watcher_->ask("show " + item));
    if (parsed.contains("error")) throw std::runtime_error("the item did not answer: " + parsed["error"].get<std::string>());
    return parsed.value("entries", 0);
}

void StatusNotifierWatcher::hearMenuSignals() {
    // The reply is JSON, so what is compared is the parsed string, not the raw text with its
    // quotes.
    if (nlohmann::json::parse(watcher_->ask("hearmenus")) != "ok") throw std::runtime_error("the watcher does not hear menus");
}

int StatusNotifierWatcher::menuSignalsAfterRegistering(const std::string& item) {
    return nlohmann::json::parse(watcher_->ask("menusignals " + item)).get<int>();
}

std::vector<StatusNotifierWatcher::MenuEntry> StatusNotifierWatcher::menu(const std::string& item) {
    const auto parsed = nlohmann::json::parse(watcher_->ask("layout " + item));
    // A menu comes as an array, even when empty; an object in its place carries the error.
    if (parsed.is_object()) throw std::runtime_error("no menu: " + parsed.value("error", std::string()));
    std::vector<MenuEntry> entries;
    for (const auto& properties : parsed) {
        MenuEntry entry;
        entry.label = properties.value("label", std::string());
        entry.type = properties.value("type", std::string());
        // A dbusmenu property left at its default may be omitted, so a missing "enabled" or
        // "visible" means true. A missing toggle state stays -1, distinct from 0 for unchecked.
        entry.enabled = properties.value("enabled", true);
        entry.visible = properties.value("visible", true);
        entry.toggleType = properties.value("toggle-type", std::string());
        entry.toggleState = properties.value("toggle-state", -1);
        if (properties.contains("shortcut")) entry.shortcut = properties["shortcut"].get<std::vector<std::vector<std::string>>>();
        entries.push_back(entry);
    }
    return entries;
}

StatusNotifierWatcher::Shades StatusNotifierWatcher::shades(const std::string& item) {
    // The counts are themselves an object, so failure is told by the "error" key and not by the
    // reply's type as in menu.
    const auto parsed = nlohmann::json::parse(watcher_->ask("shades " + item));
    if (parsed.contains("error")) throw std::runtime_error("no icon: " + parsed["error"].get<std::string>());
    return {parsed.value("light", 0), parsed.value("dark", 0), parsed.value("opaque", 0)};
}

std::string StatusNotifierWatcher::iconName(const std::string& item) {
    const auto parsed = nlohmann::json::parse(watcher_->ask("iconname " + item));
    // A name is a plain JSON string, possibly empty, so an object can only be the error.
    if (parsed.is_object()) throw std::runtime_error("no icon name: " + parsed.value("error", std::string()));
    return parsed.get<std::string>();
}

std::vector<std::pair<int, int>> StatusNotifierWatcher::iconSizes(const std::string& item) {
    const auto parsed = nlohmann::json::parse(watcher_->ask("icon " + item));
    if (parsed.is_object()) throw std::runtime_error("no icon: " + parsed.value("error", std::string()));
    std::vector<std::pair<int, int>> sizes;
    for (const auto& image : parsed) sizes.emplace_back(image[0].get<int>(), image[1].get<int>());
    return sizes;
}

// The label goes last in the command. A reply without "clicked" gives false here and does not
// throw.
bool StatusNotifierWatcher::click(const std::string& item, const std::string& label) {
    return nlohmann::json::parse(watcher_->ask("click " + item + " " + label)).contains("clicked");
}

}  // namespace testsupport
