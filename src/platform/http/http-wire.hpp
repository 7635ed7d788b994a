#pragma once
// What the program and its HTTP helper process say over one transfer's socket: frames of a
// type byte, a 32-bit length and that many bytes. The program sends one request; the
// helper answers accepted, then the final head, body chunks and done, or a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http-client.hpp"

namespace platform::httpwire {

enum class FrameType : std::uint8_t { request = 1, accepted, head, body, done, failure };

struct Frame {
    FrameType type{};
    std::string payload;
};

// The largest payload either side accepts: a body frame holds one receive buffer.
constexpr std::uint32_t maxPayloadBytes = 64u << 20;

// Blocking; false when the peer has gone (EOF, reset, a broken pipe) or shut the socket down.
bool writeFrame(int fd, FrameType type, std::string_view payload);
// Hands fd over the control socket to the helper (one byte and the descriptor); false when
// the helper has gone.
bool sendDescriptor(int control, int fd);
// Absent on EOF, a read error or a frame that breaks the format.
std::optional<Frame> readFrame(int fd);

// A transfer as the helper runs it: the request, its client's settings and, for a client
// without a proxy table, the proxy variables of the program's environment when it asked.
struct TransferOrder {
    HttpRequest request = {};
    HttpClientConfig config = {};
    std::vector<HttpField> proxyEnvironment = {};
    bool wantsBody = true;  // the caller has a chunk handler; otherwise the body is dropped
};

// The proxy variables libcurl reads, as set in this process's environment now.
std::vector<HttpField> proxyEnvironment();

std::string encode(const TransferOrder& order);
std::optional<TransferOrder> decodeOrder(std::string_view payload);
std::string encode(const HttpResponse& head);
std::optional<HttpResponse> decodeHead(std::string_view payload);
std::string encode(const HttpError& error);
std::optional<HttpError> decodeFailure(std::string_view payload);

}  // namespace platform::httpwire
