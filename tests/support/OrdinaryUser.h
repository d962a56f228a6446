#pragma once
// Runs a piece of a test as an ordinary user. The suite runs as root, for whom every file is
// writable; permission checks show only without that privilege.
//
//   std::string why;
//   const int rc = vexil::test::runAsOrdinaryUser([&] { return writeWholeFile(f, "x") == EACCES ? 0 : 1; },
//                                                dir(), why);
//   if (rc == -1) GTEST_SKIP() << why;
//   EXPECT_EQ(rc, 0) << why;
#include <filesystem>
#include <functional>
#include <string>

namespace vexil::test {

// fn runs in a forked child. As root, the parent first hands the folder `own` (recursively) to
// uid/gid 65534 and the child drops to them; as any other user the child stays that user. Returns
// fn's result (keep it within 0..249); -1 with why set when root cannot be dropped here (skip the
// test); -2 with why set when the child threw, died or ran past timeoutMs (it is killed then).
// fn must not rely on threads of the parent.
int runAsOrdinaryUser(const std::function<int()>& fn, const std::filesystem::path& own, std::string& why,
                      int timeoutMs = 60000);

} // namespace vexil::test
