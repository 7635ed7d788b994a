#include "platform/defaults/user-defaults.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/files/file-lock.hpp"
#include "platform/files/files.hpp"

namespace platform {
namespace fs = std::filesystem;

struct UserDefaults::Registration::Entry {
    std::recursive_mutex lock;  // held while the observer runs; recursive so it may release itself
    std::function<void()> observer;
    bool alive = true;
};

UserDefaults::Registration& UserDefaults::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

UserDefaults::Registration::~Registration() { release(); }

void UserDefaults::Registration::release() {
    if (!entry_) return;
    {
        std::lock_guard guard(entry_->lock);
        entry_->alive = false;
    }
    entry_.reset();
}

// Follows the domain's folder with inotify and takes in every write of the file.
struct UserDefaults::Watcher {
    Watcher(UserDefaults& owner, const fs::path& file) : name(file.filename().string()) {
        notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (notify < 0 || wake < 0 ||
            inotify_add_watch(notify, file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
            return;  // without a watch the domain still works; it just hears only its own changes
        }
        thread = std::thread([this, &owner] { run(owner); });
    }

    ~Watcher() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
            thread.join();
        }
        if (notify >= 0) ::close(notify);
        if (wake >= 0) ::close(wake);
    }

    void run(UserDefaults& owner) {
        alignas(inotify_event) char buffer[4096];
        while (true) {
            pollfd fds[2] = {{notify, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            bool ours = false;
            while (true) {
                const ssize_t length = ::read(notify, buffer, sizeof buffer);
                if (length <= 0) break;
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0 && name == event->name) ours = true;
                    if (event->mask & IN_Q_OVERFLOW) ours = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (ours) owner.reload();
        }
    }

    std::string name;
    int notify = -1;
    int wake = -1;
    std::thread thread;
};

namespace {

std::string serialised(const std::map<std::string, JsonValue, std::less<>>& values) {
    JsonValue::Object members;
    members.reserve(values.size());
    for (const auto& [key, value] : values) members.emplace_back(key, value);
    return JsonValue::object(std::move(members)).dumpPrettySorted();
}

// Where the domain's file is; the name must be a plain file name.
fs::path domainFile(std::string_view domain, const FolderEnvironment& environment) {
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("a defaults domain is a plain file name");
    }
    return configFolder(environment) / "quillbay" / (std::string(domain) + ".json");
}

fs::path lockFileOf(const fs::path& file) { return file.parent_path() / ("." + file.filename().string() + ".lock"); }

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    static const std::shared_ptr<UserDefaults> shared = persistent("quillbay");
    return shared;
}

std::shared_ptr<UserDefaults> UserDefaults::persistent(std::string_view domain, const FolderEnvironment& environment) {
    return atFile(domainFile(domain, environment));
}

std::map<std::string, JsonValue, std::less<>> UserDefaults::storedValues(std::string_view domain,
                                                                          const FolderEnvironment& environment) {
    Values read;
    if (auto text = readWholeFile(domainFile(domain, environment))) {
        try {
            const JsonValue json = JsonValue::parse(*text);
            for (const auto& [key, value] : json.asObject()) read.insert_or_assign(key, value);
        } catch (const JsonError&) {
            read.clear();
        }
    }
    return read;
}

std::shared_ptr<UserDefaults> UserDefaults::atFile(fs::path file) {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(file)));
}

std::shared_ptr<UserDefaults> UserDefaults::volatileDomain() {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::nullopt));
}

UserDefaults::UserDefaults(std::optional<fs::path> file) : file_(std::move(file)) {
    stored_ = serialised(values_);
    if (!file_) return;
    std::error_code ignored;
    fs::create_directories(file_->parent_path(), ignored);
    {
        std::lock_guard guard(lock_);
        takeInFile();
    }
    watcher_ = std::make_unique<Watcher>(*this, *file_);
}

UserDefaults::~UserDefaults() { watcher_.reset(); }

bool UserDefaults::takeInFile() {
    Values read;
    if (auto text = readWholeFile(*file_)) {
        try {
            JsonValue json = JsonValue::parse(*text);
            for (auto& [key, value] : json.asObject()) read.insert_or_assign(key, value);
        } catch (const JsonError&) {
            // A damaged file reads as empty; it is set aside before anything is written over it.
            read.clear();
        }
    }
    std::string text = serialised(read);
    if (text == stored_) return false;
    values_ = std::move(read);
    stored_ = std::move(text);
    return true;
}

std::optional<JsonValue> UserDefaults::object(std::string_view key) const {
    std::lock_guard guard(lock_);
    if (auto posed = posed_.find(key); posed != posed_.end()) return posed->second;
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    switch (value->kind()) {
        case JsonValue::Kind::boolean: return value->asBool();
        case JsonValue::Kind::integer: {
            const std::int64_t n = value->asInt64();
            if (n == 0 || n == 1) return n == 1;
            return std::nullopt;
        }
        case JsonValue::Kind::number: {
            const double x = value->asDouble();
            if (x == 0 || x == 1) return x == 1;
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || value->kind() != JsonValue::Kind::string) return std::nullopt;
    return value->asString();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (value->kind() == JsonValue::Kind::integer) return value->asInt64();
    if (value->kind() == JsonValue::Kind::number) {
        const double x = value->asDouble();
        if (std::isfinite(x) && x == std::floor(x) && x >= -9.2e18 && x <= 9.2e18) return static_cast<std::int64_t>(x);
    }
    return std::nullopt;
}

void UserDefaults::set(std::string_view key, JsonValue value) { change(key, std::move(value)); }

void UserDefaults::remove(std::string_view key) { change(key, std::nullopt); }

void UserDefaults::pose(std::string_view key, JsonValue value) {
    {
        std::lock_guard guard(lock_);
        posed_.insert_or_assign(std::string(key), std::move(value));
    }
    notify();
}

void UserDefaults::change(std::string_view key, std::optional<JsonValue> value) {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        std::optional<FileLock> fileLock;
        if (file_) {
            fs::create_directories(file_->parent_path());
            fileLock.emplace(FileLock::acquire(lockFileOf(*file_)));
            changed = takeInFile();
        }
        Values next = values_;
        if (value) {
            next.insert_or_assign(std::string(key), std::move(*value));
        } else if (auto it = next.find(key); it != next.end()) {
            next.erase(it);
        }
        std::string text = serialised(next);  // throws for a non-finite number, before anything changed
        if (text != stored_) {
            if (file_) {
                if (auto old = readWholeFile(*file_)) {
                    try {
                        JsonValue::parse(*old).asObject();
                    } catch (const JsonError&) {
                        // Never written over: kept beside the domain for the user to look at.
                        std::error_code ignored;
                        fs::rename(*file_, file_->string() + ".corrupt", ignored);
                    }
                }
                writeFileAtomically(*file_, text + "\n");
            }
            values_ = std::move(next);
            stored_ = std::move(text);
            changed = true;
        }
    }
    if (changed) notify();
}

void UserDefaults::synchronize() {
    const std::lock_guard held(lock_);
}

void UserDefaults::reload() {
    if (!file_) return;
    bool changed;
    {
        std::lock_guard guard(lock_);
        changed = takeInFile();
    }
    if (changed) notify();
}

UserDefaults::Registration UserDefaults::observe(std::function<void()> observer) {
    auto entry = std::make_shared<Registration::Entry>();
    entry->observer = std::move(observer);
    std::lock_guard guard(observersLock_);
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(entry);
    return Registration(std::move(entry));
}

void UserDefaults::notify() {
    std::vector<std::shared_ptr<Registration::Entry>> entries;
    {
        std::lock_guard guard(observersLock_);
        for (const auto& weak : observers_) {
            if (auto entry = weak.lock()) entries.push_back(std::move(entry));
        }
    }
    for (const auto& entry : entries) {
        std::lock_guard guard(entry->lock);
        if (entry->alive) entry->observer();
    }
}

}  // namespace platform
