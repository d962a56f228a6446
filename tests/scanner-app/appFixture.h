#pragma once
// The scanner application's tests run with the fixed "/Library/..." paths under a temp folder
// (PLAT_ROOT) that is also the working directory.
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ribbex::test {

class AppRootTest : public vexil::test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ::setenv("PLAT_ROOT", dir().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("PLAT_ROOT");
        TempDirTest::TearDown();
    }
    // The rooted path of a fixed absolute path, with its folder created when mkdirs is set.
    std::string rooted(const std::string& absolute, bool mkdirs = false) const
    {
        const std::filesystem::path p = dir().string() + absolute;
        if (mkdirs)
            std::filesystem::create_directories(p.parent_path());
        return p.string();
    }
};

} // namespace ribbex::test
