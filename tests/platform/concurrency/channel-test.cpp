/*
 * Exercises a channel whose sender and receiver share one stream: values come out in sending
 * order, followed by an end. That end is a finish, a failure, or the loss of the last handle on
 * one side, so the tests copy, move and reset handles to choose when it comes. Cancelling a read
 * ends just that read, not the stream. Reader and sender threads are joined before the handles
 * they refer to go out of scope.
 */
#include "platform/concurrency/channel.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Returns only once the stream has ended, since next() blocks while it is merely empty. A failure
// leaves as an exception, and the values gathered so far are lost with it.
std::vector<int> drain(const ChannelReceiver<int>& receiver) {
    std::vector<int> values;
    while (auto value = receiver.next()) values.push_back(*value);
    return values;
}

TEST(Channel, DeliversValuesInOrderThenEndsOnce) {
    auto [sender, receiver] = makeChannel<int>();
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    sender.finish();
    sender.fail(std::make_exception_ptr(std::runtime_error("late")));  // the first end wins
    EXPECT_FALSE(sender.send(3));
    EXPECT_EQ(drain(receiver), (std::vector<int>{1, 2}));
    EXPECT_EQ(receiver.next(), std::nullopt);
}

TEST(Channel, FailureArrivesAfterTheValuesSentBeforeIt) {
    auto [sender, receiver] = makeChannel<int>();
    sender.send(7);
    sender.fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_EQ(receiver.next(), 7);
    // The failure takes the place of one read; the read after it sees the ordinary end.
    EXPECT_THROW(receiver.next(), std::runtime_error);
    EXPECT_EQ(receiver.next(), std::nullopt);
}

TEST(Channel, EndsWhenTheLastSenderIsGone) {
    auto [sender, receiver] = makeChannel<int>();
    // An optional lets the test destroy this copy at a chosen moment.
    std::optional<ChannelSender<int>> copy = sender;
    std::thread reader([&receiver] { EXPECT_EQ(drain(receiver), (std::vector<int>{5})); });
    copy->send(5);
    { auto gone = std::move(sender); }
    // The original was moved away and destroyed above, so this drops the last sender. Without it
    // drain() would keep waiting and the join would hang.
    copy.reset();
    reader.join();
}

TEST(Channel, CancellationWakesABlockedReader) {
    auto [sender, receiver] = makeChannel<int>();
    CancellationSource source;
    std::thread reader([&] { EXPECT_EQ(receiver.next(source.token()), std::nullopt); });
    // May run before or after the reader blocks; the read must give nothing either way.
    source.cancel();
    reader.join();
    sender.send(1);  // the stream itself goes on
    EXPECT_EQ(receiver.next(), 1);
}

TEST(Channel, ManySendersOneReaderLoseNothing) {
    constexpr int senders = 4, perSender = 20000;
    auto [sender, receiver] = makeChannel<int>();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        // Each thread owns a copy of the sender, so the stream ends when the last thread is done,
        // provided the original is given up too.
        threads.emplace_back([sender = sender, s] {
            for (int i = 0; i < perSender; ++i) sender.send(s * perSender + i);
        });
    }
    { auto last = std::move(sender); }
    std::vector<int> lastSeen(senders, -1);
    long count = 0;
    while (auto value = receiver.next()) {
        // The value itself tells its sender: 45000 / 20000 is 2, so it is value 5000 of sender 2.
        int from = *value / perSender;
        EXPECT_GT(*value, lastSeen[from]);  // each sender's values keep their order
        lastSeen[from] = *value;
        ++count;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(count, senders * perSender);
}

TEST(Channel, TerminationIsToldOnceWhicheverEndComesFirst) {
    struct Row {
        const char* name;
        std::function<void(ChannelSender<int>&, std::optional<ChannelReceiver<int>>&)> end;
    };
    const Row rows[] = {
        {"finished", [](auto& sender, auto&) { sender.finish(); }},
        {"failed", [](auto& sender, auto&) { sender.fail(std::make_exception_ptr(std::runtime_error("x"))); }},
        {"last reader gone", [](auto&, auto& receiver) { receiver.reset(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [sender, first] = makeChannel<int>();
        std::optional<ChannelReceiver<int>> receiver(first);
        { auto copy = std::move(first); }  // one reader copy left
        int told = 0;
        sender.onTermination([&] { ++told; });
        sender.send(1);
        EXPECT_EQ(told, 0);
        row.end(sender, receiver);
        EXPECT_EQ(told, 1);
        // Further ends, on either side, must not tell the handler again.
        sender.finish();
        receiver.reset();
        EXPECT_EQ(told, 1);
    }
    // Installed after the end: told at once.
    auto [sender, receiver] = makeChannel<int>();
    sender.finish();
    int told = 0;
    sender.onTermination([&] { ++told; });
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace platform
