#pragma once
// Counts requests at the X server itself, through the RECORD extension: what a client asks
// of the server, whichever process it is. Include it after every other header: Xlib's
// macros (None, Bool, Status, ...) would rename what those declare.

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

// Counts the requests of the core codes first to last that the server receives from any
// client and that counts accepts (it is given the request's bytes and the client's id base).
class RequestCounter {
public:
    using Accept = std::function<bool(const unsigned char* request, std::size_t length, XID client)>;
    RequestCounter(const std::string& display, unsigned char first, unsigned char last, Accept counts)
        : RequestCounter(display, nullptr, first, last, std::move(counts)) {}
    // The same for requests of an extension's minor codes first to last.
    RequestCounter(const std::string& display, const char* extension, unsigned char first, unsigned char last, Accept counts)
        : counts_(std::move(counts)) {
        control_ = XOpenDisplay(display.c_str());
        data_ = XOpenDisplay(display.c_str());
        if (!control_ || !data_) throw std::runtime_error("cannot open " + display);
        XRecordRange* range = XRecordAllocRange();
        if (extension) {
            int major = 0, event = 0, error = 0;
            if (!XQueryExtension(control_, extension, &major, &event, &error)) throw std::runtime_error(std::string("no ") + extension);
            range->ext_requests.ext_major = {static_cast<unsigned char>(major), static_cast<unsigned char>(major)};
            range->ext_requests.ext_minor = {first, last};
        } else {
            range->core_requests.first = first;
            range->core_requests.last = last;
        }
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        if (!context_ || !XRecordEnableContextAsync(data_, context_, &RequestCounter::seen, reinterpret_cast<XPointer>(this)))
            throw std::runtime_error("the server records no requests");
    }
    ~RequestCounter() {
        XRecordDisableContext(control_, context_);
        XSync(control_, False);
        XRecordProcessReplies(data_);
        XRecordFreeContext(control_, context_);
        XCloseDisplay(data_);
        XCloseDisplay(control_);
    }
    // Those received so far.
    int count() {
        XRecordProcessReplies(data_);
        return count_;
    }

    // The request's 16-bit half word at a byte offset.
    static std::uint16_t half(const unsigned char* request, std::size_t length, std::size_t offset) {
        std::uint16_t value = 0;
        if (offset + sizeof value <= length) std::memcpy(&value, request + offset, sizeof value);
        return value;
    }
    // The request's 32-bit word at a byte offset (its code, a pad and its length come first).
    static std::uint32_t word(const unsigned char* request, std::size_t length, std::size_t offset) {
        std::uint32_t value = 0;
        if (offset + sizeof value <= length) std::memcpy(&value, request + offset, sizeof value);
        return value;
    }

private:
    static void seen(XPointer self, XRecordInterceptData* data) {
        auto& counter = *reinterpret_cast<RequestCounter*>(self);
        const std::size_t length = static_cast<std::size_t>(data->data_len) * 4;
        if (data->category == XRecordFromClient && length >= 4 && counter.counts_(data->data, length, data->id_base)) ++counter.count_;
        XRecordFreeData(data);
    }
    Accept counts_;
    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    int count_ = 0;
};

}  // namespace testsupport
