/*
 * Checks that a script declared up front answers modal alerts on the main thread and on a worker,
 * where the returned code is 1000 plus the scripted answer.
 */
#include "platform/appkit/alert.h"

#include "support/PlatTestEnv.h"

#include <gtest/gtest.h>

#include <thread>

namespace plat {
namespace {

TEST(Alert, ScriptAnswersAndRecordsAlertsFromAnyThread)
{
    AlertScript script;
    script.expect("Connection is closed").answer(0).expect("Save?").answer(1);
    Alert a;
    a.message = "Connection is closed";
    a.informative = "Your hardware is not responding.";
    int fromWorker = 0;
    std::thread worker([&] { fromWorker = a.runModal(); });
    worker.join();
    Alert b{"Save?", "", {"Yes", "No"}};
    EXPECT_EQ(fromWorker, 1000);
    EXPECT_EQ(b.runModal(), 1001);
    ASSERT_EQ(script.shown().size(), 2u);
    EXPECT_EQ(script.shown()[0].informative, "Your hardware is not responding.");
    EXPECT_TRUE(script.mismatches().empty());
    // Both scripted answers are used up, so this alert still returns 1000 and its message lands in
    // mismatches().
    Alert c;
    c.message = "Unexpected";
    EXPECT_EQ(c.runModal(), 1000);
    EXPECT_EQ(script.mismatches(), std::vector<std::string>{"Unexpected"});
}

} // namespace
} // namespace plat
