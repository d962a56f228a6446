#pragma once
// The scanner application's tests run with the fixed "/Library/..." paths under a temp folder
// (PLAT_ROOT) that is also the working directory.
#include "scanner-app/appController.h"
#include "scanner-app/logFile.h"

#include "fakeSdk.h"
#include "support/TempDir.h"

#include "platform/foundation/timer.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// A controller on the fake SDK, with the log, config and raw folders in place.
class ControllerTest : public AppRootTest {
protected:
    void SetUp() override
    {
        AppRootTest::SetUp();
        resetControllerState();
        m_log = rooted("/Library/Logs/Varnholt/RibbexApp.log", true);
        std::filesystem::create_directories(rooted("/Library/Preferences/Varnholt/Ribbex/images"));
        std::filesystem::create_directories(rooted("/Library/Preferences/Varnholt/Ribbex/config"));
    }
    void TearDown() override
    {
        m_ctrl.reset();
        LogFile::close();
        resetControllerState();
        AppRootTest::TearDown();
    }
    // Starts a new controller with these arguments (the program path included).
    bool start(const std::vector<std::string>& args)
    {
        m_ctrl = std::make_unique<AppController>(makeFakeSdk());
        return m_ctrl->awakeFromNib(args);
    }
    // Starts "RibbexApp P" (with -Study when study is set) with its status timer stopped: the
    // test drives the ticks.
    bool startTicking(bool study)
    {
        std::vector<std::string> args = {"RibbexApp", "P"};
        if (study)
            args.push_back("-Study");
        if (!start(args))
            return false;
        gTimer->invalidate();
        return true;
    }
    std::string log() const { return vexil::test::readFile(m_log); }
    // The log holds this text somewhere.
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    // The log holds this line.
    bool logged(const std::string& line) const { return logHas("\t" + line + "\n"); }

    std::unique_ptr<AppController> m_ctrl;
    std::string m_log;
};

} // namespace ribbex::test
