#pragma once
// Include in one test file of an area that uses the scanner stack's platform layer: the
// application object (offscreen) exists before the first test and lives for the process.
#include "platform/appkit/application.h"

#include <gtest/gtest.h>

namespace vexil::test {

class PlatEnvironment : public ::testing::Environment {
public:
    void SetUp() override { plat::Application::initHeadless(); }
};

inline ::testing::Environment* const kPlatEnvironment = ::testing::AddGlobalTestEnvironment(new PlatEnvironment);

} // namespace vexil::test
