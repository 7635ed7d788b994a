/*
 * Sends log records through one process-wide sink that can be replaced while running. A
 * SystemLogHandle fetches the sink anew for each call, so existing handles follow a replacement at
 * once. sinkLock covers only the access to the shared pointer; sinks are called outside it and may
 * be entered by several threads.
 */
#include "platform/log/system-log.hpp"

#include <syslog.h>

namespace platform {
namespace {

int priorityOf(SystemLogType type) {
    switch (type) {
        case SystemLogType::debug: return LOG_DEBUG;
        case SystemLogType::info: return LOG_INFO;
        case SystemLogType::standard: return LOG_NOTICE;
        case SystemLogType::error: return LOG_ERR;
        case SystemLogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

std::mutex sinkLock;

// Created on first use; callers hold sinkLock while they use the reference.
std::shared_ptr<SystemLogSink>& currentSink() {
    static std::shared_ptr<SystemLogSink> sink = std::make_shared<SyslogSink>();
    return sink;
}

}  // namespace

bool SyslogSink::isEnabled(std::string_view, std::string_view, SystemLogType type) const {
    // A mask of 0 asks for the current mask without changing it.
    int mask = setlogmask(0);
    return (mask & LOG_MASK(priorityOf(type))) != 0;
}

void SyslogSink::write(const SystemLogRecord& record) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("quillbay", LOG_PID | LOG_NDELAY, LOG_USER); });
    // The text is passed as arguments, so percent signs in a message are not read as format
    // directives.
    syslog(priorityOf(record.type), "%s[%s] %s", record.subsystem.c_str(), record.category.c_str(), record.message.c_str());
}

void MemoryLogSink::write(const SystemLogRecord& record) {
    std::lock_guard guard(lock_);
    records_.push_back(record);
}

std::vector<SystemLogRecord> MemoryLogSink::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

void MemoryLogSink::clear() {
    std::lock_guard guard(lock_);
    records_.clear();
}

std::shared_ptr<SystemLogSink> systemLogSink() {
    std::lock_guard guard(sinkLock);
    return currentSink();
}

std::shared_ptr<SystemLogSink> replaceSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
    std::lock_guard guard(sinkLock);
    // After the swap the parameter holds the previous sink, which the caller can later put back.
    std::swap(currentSink(), sink);
    return sink;
}

SystemLogHandle::SystemLogHandle(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool SystemLogHandle::isEnabled(SystemLogType type) const {
    return systemLogSink()->isEnabled(subsystem_, category_, type);
}

void SystemLogHandle::log(SystemLogType type, std::string_view message, bool isPublic) const {
    // Does not consult isEnabled; filtering beforehand is up to the caller.
    systemLogSink()->write({subsystem_, category_, type, std::string(message), isPublic});
}

}  // namespace platform
