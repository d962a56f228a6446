// Every benchmark program names the vector width its loops run at in the context of its results
// (scripts/bench.sh prints it above the table): the width the program ran at, whatever the
// environment asked for.
#include <benchmark/benchmark.h>

#include "imgt/simd.h"

namespace {

const bool kWidthNamed = [] {
    benchmark::AddCustomContext("vector_width", imgt::simd::name(imgt::simd::width()));
    return true;
}();

} // namespace
