#pragma once
// Log records of a filter or engine through its own logger, category preprc.
#include "core/LogFile.h"
#include "core/logBase.h"

#define FLOG(sev, ...) log()->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)
