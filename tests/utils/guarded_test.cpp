/*
 * Checks the locking of Guarded and its handles by letting threads compete for one value, then the
 * ownership rules of Sptr. A handle holds its lock for as long as it lives, so inner blocks mark
 * the time in which another thread must wait or may enter. Waiting is shown by a future that is
 * not ready after 100 ms, and success by one that becomes ready within 5 s. Threads that might
 * deadlock go through start() and joinOrDie(), which ends the process rather than hang.
 */
#include "utils/guarded.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

using vexil::Sptr;
using vexil::utils::Guarded;
using vexil::utils::Readable;
using vexil::utils::Upgradeable;
using vexil::utils::Writeable;
using namespace std::chrono_literals;

namespace {

// A deadlock must fail the run, not hang it: a thread that cannot be joined ends the process.
void joinOrDie(std::thread& t, std::future<void>& done, const char* what)
{
    // The future is ready once the task has run, so the join below has almost nothing left to wait
    // for.
    if (done.wait_for(5s) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not finish within 5 s\n", what);
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which could block on the stuck thread or its
        // lock.
        std::_Exit(3);
    }
    t.join();
}

// Runs f on a thread; the returned future is ready when f has finished.
template <typename F>
std::thread start(F f, std::future<void>& done)
{
    // The future has to be taken before the task is moved into the thread. Unlike one from
    // std::async, it does not wait in its destructor, so a deadlock stays detectable.
    std::packaged_task<void()> task(std::move(f));
    done = task.get_future();
    return std::thread(std::move(task));
}

// True when f completes within a short wait.
template <typename F>
bool completesSoon(std::future<F>& fut)
{
    // Tests that expect a block spend the full 100 ms here; a thread that was merely slow would
    // look blocked too.
    return fut.wait_for(100ms) == std::future_status::ready;
}

} // namespace

TEST(Guarded, ReaderWaitsForWriterAndSeesNewValue)
{
    Guarded<std::string> g;
    g.setValue("old");
    // Declared outside the block so that the result can be collected after the write handle has
    // released the lock.
    std::future<std::string> read;
    {
        Writeable<std::string> w = g.writeable();
        read = std::async(std::launch::async, [&g] { return g.getValueCopy(); });
        EXPECT_FALSE(completesSoon(read)) << "reader must wait while the write handle lives";
        *w = "new";
    }
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), "new");
}

TEST(Guarded, ConcurrentSettersBothComplete)
{
    Guarded<int> g;
    std::future<void> d1, d2;
    // Many short rounds make it likely that the two setters meet at the lock.
    std::thread t1 = start([&g] { for (int i = 0; i < 2000; ++i) g.setValue(1); }, d1);
    std::thread t2 = start([&g] { for (int i = 0; i < 2000; ++i) g.setValue(2); }, d2);
    joinOrDie(t1, d1, "setter 1");
    joinOrDie(t2, d2, "setter 2");
    const int v = g.getValueCopy();
    EXPECT_TRUE(v == 1 || v == 2);
}

TEST(Guarded, UpgradeableLetsReadersInButKeepsWritersOut)
{
    Guarded<int> g;
    g.setValue(5);
    std::future<void> write;
    {
        // Upgrade ownership shares the lock with readers but excludes writers, so the reader
        // finishes while the handle lives and the setter waits.
        Upgradeable<int> up(g);
        auto read = std::async(std::launch::async, [&g] { return g.getValueCopy(); });
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(read.get(), 5);
        write = std::async(std::launch::async, [&g] { g.setValue(6); });
        EXPECT_FALSE(completesSoon(write));
        EXPECT_EQ(*up, 5);
    }
    ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(g.getValueCopy(), 6);
}

TEST(Guarded, WriteableFromUpgradeableHandsOwnershipBack)
{
    Guarded<int> g;
    std::future<void> done;
    // Runs on its own thread because a wrong hand-over would make it wait for itself, which
    // joinOrDie() can then report.
    std::thread t = start(
        [&g] {
            Upgradeable<int> up(g);
            EXPECT_EQ(*up, 0);
            {
                // Turns the upgrade ownership of up into exclusive ownership. The end of this
                // block gives it back to up, which must outlive w.
                Writeable<int> w(g, up);
                *w = 7;
            }
            // Still holding upgrade ownership: reading works and other readers may enter.
            EXPECT_EQ(*up, 7);
            // Takes a shared lock on the same thread, which would block if w had kept exclusive
            // ownership.
            EXPECT_EQ(g.getValueCopy(), 7);
        },
        done);
    joinOrDie(t, done, "upgrade-write-release");
    // Everything released: a writer enters at once.
    std::future<void> d2;
    std::thread t2 = start([&g] { g.setValue(8); }, d2);
    joinOrDie(t2, d2, "writer after release");
    EXPECT_EQ(g.getValueCopy(), 8);
}

TEST(Guarded, WriteableRejectsReaderOfAnotherHolder)
{
    Guarded<int> a, b;
    // The reader holds b, so using it to write to a must be refused before a is touched.
    Upgradeable<int> up(b);
    EXPECT_THROW((Writeable<int>(a, up)), std::invalid_argument);
}

TEST(Guarded, ClearReleasesOnceAndDestructionAddsNothing)
{
    Guarded<int> g;
    std::promise<void> otherHolds, mayRelease;
    std::future<void> otherDone;
    std::thread other;
    {
        Writeable<int> w = g.writeable();
        *w = 1;
        w.clear();
        // A cleared handle has no value any more: get() returns null and dereferencing throws.
        EXPECT_EQ(w.get(), nullptr);
        EXPECT_THROW(*w, std::logic_error);
        // Another writer gets in after the clear and holds on past our handle's destruction.
        auto holdsFuture = otherHolds.get_future();
        // A shared future can be copied into the lambda, and its 5-second limit lets the thread
        // end even if the test stops early.
        auto releaseFuture = mayRelease.get_future().share();
        other = start(
            [&g, &otherHolds, releaseFuture] {
                Writeable<int> w2 = g.writeable();
                *w2 = 2;
                otherHolds.set_value();
                releaseFuture.wait_for(5s);
            },
            otherDone);
        // The second writer can get this far only if clear() really released the lock.
        ASSERT_EQ(holdsFuture.wait_for(5s), std::future_status::ready);
    }
    // Our cleared handle is gone; the other writer must still hold exclusive ownership.
    auto read = std::async(std::launch::async, [&g] { return g.getValueCopy(); });
    // Had the destructor unlocked a second time, it would have released the other writer's lock
    // and let this reader in.
    EXPECT_FALSE(completesSoon(read)) << "destroying a cleared handle released the mutex again";
    mayRelease.set_value();
    joinOrDie(other, otherDone, "second writer");
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), 2);
}

TEST(Guarded, MovedWriteableKeepsExclusiveOwnership)
{
    Guarded<int> g;
    std::future<int> read;
    {
        Writeable<int> a = g.writeable();
        // The lock passes from a to b, then to gone and back to b by move assignment. The emptied
        // handles must not release it when they are destroyed.
        Writeable<int> b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        { Writeable<int> gone(std::move(b)); *gone = 4; b = std::move(gone); }
        read = std::async(std::launch::async, [&g] { return g.getValueCopy(); });
        EXPECT_FALSE(completesSoon(read));
    }
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), 4);
}

TEST(Guarded, ReadableHoldsOffWriters)
{
    Guarded<int> g;
    std::future<void> write;
    {
        // A read handle holds shared ownership, so the setter has to wait until the block ends.
        Readable<int> r(g);
        write = std::async(std::launch::async, [&g] { g.setValue(3); });
        EXPECT_FALSE(completesSoon(write));
        EXPECT_EQ(*r, 0);
    }
    ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(g.getValueCopy(), 3);
}

namespace {
struct Base {
    virtual ~Base() = default;
    virtual int kind() const { return 0; }
};
// Counts live objects through a pointer it does not own; the counter has to outlive them.
struct Derived : Base {
    explicit Derived(int* alive) : alive(alive) { ++*alive; }
    ~Derived() override { --*alive; }
    int kind() const override { return 1; }
    int* alive;
};
struct NoDelete {
    void operator()(Base*) const {}
};
} // namespace

TEST(Sptr, DerivedAssignmentSharesOwnership)
{
    int alive = 0;
    Sptr<Base> p;
    {
        boost::shared_ptr<Derived> d = boost::make_shared<Derived>(&alive);
        // Assigning from a pointer to the derived type joins its ownership group, hence the count
        // of 2.
        p = d;
        EXPECT_EQ(p.use_count(), 2);
        p = p; // self-assignment keeps the count
        EXPECT_EQ(p.use_count(), 2);
    }
    // d is gone, yet the object lives on through p until the reset below.
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(p->kind(), 1);
    p.reset();
    EXPECT_EQ(alive, 0);
}

TEST(Sptr, KeepsCustomDeleterConstructors)
{
    Base onStack;
    {
        // The object lives on the stack, so the default delete would be undefined behaviour. The
        // custom deleter has to travel with the ownership that q shares.
        Sptr<Base> p(&onStack, NoDelete());
        Sptr<Base> q = p;
        EXPECT_EQ(q.use_count(), 2);
    }
    EXPECT_EQ(onStack.kind(), 0); // not deleted
}
