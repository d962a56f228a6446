/*
 * Checks that post() calls the observers of that name in the order they were added, on the posting
 * thread and before it returns. The tests share the process-wide default center, so each uses its
 * own message names and removes the observers that capture its locals.
 */
#include "platform/foundation/notificationCenter.h"

#include <gtest/gtest.h>

#include <thread>

namespace plat {
namespace {

TEST(NotificationCenter, PostsSynchronouslyInOrderOnThePostingThread)
{
    NotificationCenter& c = NotificationCenter::defaultCenter();
    std::vector<std::string> calls;
    std::thread::id seenOn;
    auto a = c.addObserver("t-msg", [&](const std::string&, const UserInfo& info) {
        // std::get needs the exact stored type, which is why the posts wrap the number in int64_t.
        calls.push_back("a" + std::to_string(std::get<int64_t>(info.at("k"))));
        seenOn = std::this_thread::get_id();
    });
    auto b = c.addObserver("t-msg", [&](const std::string&, const UserInfo& info) {
        calls.push_back("b" + std::get<std::string>(info.at("s")));
    });
    auto other = c.addObserver("other-msg", [&](const std::string&, const UserInfo&) { calls.push_back("x"); });
    std::thread poster([&] { c.post("t-msg", {{"k", int64_t(7)}, {"s", std::string("z")}}); });
    // Read before join(), which resets the thread object's id to that of no thread.
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"a7", "bz"}));
    EXPECT_EQ(seenOn, posterId);
    c.removeObserver(a);
    c.removeObserver(b);
    c.removeObserver(other);
    calls.clear();
    c.post("t-msg", {{"k", int64_t(1)}, {"s", std::string("y")}});
    EXPECT_TRUE(calls.empty());
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled)
{
    NotificationCenter& c = NotificationCenter::defaultCenter();
    int second = 0;
    // Captured by reference, because the first observer is added before the second one's token
    // exists.
    NotificationCenter::Token t2 = 0;
    auto t1 = c.addObserver("r-msg", [&](const std::string&, const UserInfo&) { c.removeObserver(t2); });
    t2 = c.addObserver("r-msg", [&](const std::string&, const UserInfo&) { ++second; });
    c.post("r-msg");
    EXPECT_EQ(second, 0);
    c.removeObserver(t1);
}

} // namespace
} // namespace plat
