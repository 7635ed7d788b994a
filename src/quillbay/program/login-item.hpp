#pragma once
// Open at login: the desktop's autostart entry $XDG_CONFIG_HOME/autostart/quillbay.desktop.
// It is on while that file exists and is not marked Hidden=true; the file is the only truth,
// no setting of the application records the choice.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/folders.hpp"

namespace quillbay::program::LoginItem {

enum class Status { enabled, notRegistered };

// The system refused the change: what it said.
struct Failure {
    std::string underlying;
};

struct Place {
    std::filesystem::path entry;  // the autostart file
    std::filesystem::path executable;  // what it starts

    // The user's autostart folder and this running program.
    static Place live(const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());
};

Status status(const Place& place);
// Writes or removes the entry; nothing when it already has the state asked for.
std::optional<Failure> setEnabled(bool enabled, const Place& place = Place::live());

// The entry that starts executable.
std::string desktopEntry(const std::filesystem::path& executable);

}  // namespace quillbay::program::LoginItem
