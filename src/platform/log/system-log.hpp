#pragma once
// The system log: records of a subsystem, a category, a type and one message.
// The live sink is syslog(3); tests install a MemoryLogSink to capture records.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class SystemLogType { debug, info, standard, error, fault };

struct SystemLogRecord {
    std::string subsystem;
    std::string category;
    SystemLogType type = SystemLogType::standard;
    std::string message;
    bool isPublic = false;  // whether the message may be shown unredacted
    bool operator==(const SystemLogRecord&) const = default;
};

class SystemLogSink {
public:
    virtual ~SystemLogSink() = default;
    virtual bool isEnabled(std::string_view subsystem, std::string_view category, SystemLogType type) const = 0;
    virtual void write(const SystemLogRecord& record) = 0;
};

// syslog(3) under the identifier "quillbay", one line "subsystem[category] message".
class SyslogSink final : public SystemLogSink {
public:
    bool isEnabled(std::string_view, std::string_view, SystemLogType type) const override;
    void write(const SystemLogRecord& record) override;
};

// Keeps every record in memory, for tests.
class MemoryLogSink final : public SystemLogSink {
public:
    bool isEnabled(std::string_view, std::string_view, SystemLogType) const override { return true; }
    void write(const SystemLogRecord& record) override;
    std::vector<SystemLogRecord> records() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<SystemLogRecord> records_;
};

// The process's sink: syslog unless replaced. Replacing returns the previous sink.
std::shared_ptr<SystemLogSink> systemLogSink();
std::shared_ptr<SystemLogSink> replaceSystemLogSink(std::shared_ptr<SystemLogSink> sink);

// A handle for one subsystem and category, as the platform's logger objects are.
class SystemLogHandle {
public:
    SystemLogHandle(std::string subsystem, std::string category);
    bool isEnabled(SystemLogType type) const;
    void log(SystemLogType type, std::string_view message, bool isPublic = false) const;
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform
