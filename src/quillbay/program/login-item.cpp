#include "quillbay/program/login-item.hpp"

#include <exception>
#include <sstream>
#include <system_error>

#include "platform/files/files.hpp"

namespace fs = std::filesystem;

namespace quillbay::program::LoginItem {

namespace {

// The Exec key's program, quoted by the desktop entry rules when it needs it, then written
// as a string value (whose backslashes are escaped once more).
std::string execValue(const std::string& program) {
    static const std::string reserved = " \t\"'\\><~|&;$*?#()`";
    std::string argument;
    if (program.find_first_of(reserved) == std::string::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string value;
    for (char c : argument) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

bool hidden(const fs::path& entry) {
    const std::optional<std::string> text = platform::readWholeFile(entry);
    if (!text) return false;
    std::istringstream lines(*text);
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (inMainGroup && line.rfind("Hidden", 0) == 0) {
            const auto equals = line.find('=');
            if (equals == std::string::npos || line.find_first_not_of(' ', 6) != equals) continue;
            const auto value = line.find_first_not_of(' ', equals + 1);
            return value != std::string::npos && line.compare(value, std::string::npos, "true") == 0;
        }
    }
    return false;
}

}  // namespace

Place Place::live(const platform::FolderEnvironment& environment) {
    std::error_code ignored;
    fs::path executable = fs::read_symlink("/proc/self/exe", ignored);
    return {platform::configFolder(environment) / "autostart" / "quillbay.desktop", executable};
}

Status status(const Place& place) {
    std::error_code error;
    if (!fs::is_regular_file(place.entry, error)) return Status::notRegistered;
    return hidden(place.entry) ? Status::notRegistered : Status::enabled;
}

std::string desktopEntry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillbay\n"
           "Comment=Records what you say and hear and files it as notes\n"
           "Exec=" +
           execValue(executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<Failure> setEnabled(bool enabled, const Place& place) {
    if (enabled == (status(place) == Status::enabled)) return std::nullopt;
    try {
        if (enabled) {
            if (place.executable.empty()) return Failure{"the running program's path is unknown"};
            if (place.executable.string().find('\n') != std::string::npos)
                return Failure{"the program's path holds a line break"};
            fs::create_directories(place.entry.parent_path());
            platform::writeFileAtomically(place.entry, desktopEntry(place.executable));
        } else {
            fs::remove(place.entry);
        }
    } catch (const std::exception& error) {
        return Failure{error.what()};
    }
    return std::nullopt;
}

}  // namespace quillbay::program::LoginItem
