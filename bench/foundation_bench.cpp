// Process log records per second (flushed per record) against a plain fprintf + fflush loop.
// Both write to /dev/null so that the figures show formatting, locking and write calls, not the disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/LogFile.h"

#include "benchUtil.h"

namespace {

// The reference: the same record layout written straight to a stream.
void plainRecord(FILE* f, int i)
{
    char ts[32];
    vexil::LogFile::printTime(ts, sizeof ts);
    std::fprintf(f, "%s %s %s - ", ts, "INFO ", "      ");
    std::fprintf(f, "value %d of the benchmark", i);
    std::fprintf(f, "    (%s:%d", "bench", 1);
    std::fputs(")\n", f);
    std::fflush(f);
}

void logRecord(int i)
{
    vexil::LogFile::printMsg(vexil::LS_INFO, "run", "src/bench", 1, "value %d of the benchmark", i);
}

std::string lastLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    return last;
}

// Both loops must write the same record (time stamps aside) before their speed means anything.
bool sameOutput()
{
    char dirTmpl[] = "/tmp/vexil-bench-XXXXXX";
    if (!::mkdtemp(dirTmpl))
        return false;
    const std::string dir = dirTmpl;
    const std::string a = dir + "/log.txt";
    const std::string b = dir + "/plain.txt";
    vexil::LogFile::init(a.c_str(), "", 0);
    logRecord(7);
    vexil::LogFile::destroy();
    FILE* f = std::fopen(b.c_str(), "w");
    if (f) {
        plainRecord(f, 7);
        std::fclose(f);
    }
    const std::string la = lastLine(a);
    const std::string lb = lastLine(b);
    std::remove(a.c_str());
    std::remove(b.c_str());
    ::rmdir(dir.c_str());
    return la.size() > 23 && la.substr(23) == lb.substr(lb.size() < 23 ? 0 : 23);
}

void LogFilePrintMsg_Ours(benchmark::State& state)
{
    if (!sameOutput()) {
        state.SkipWithError("process log and reference write different records");
        return;
    }
    vexil::LogFile::init("/dev/null", "", 0);
    int i = 0;
    for (auto _ : state)
        logRecord(i++);
    vexil::LogFile::destroy();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogFilePrintMsg_Ours);

void LogFilePrintMsg_Ref(benchmark::State& state)
{
    FILE* f = std::fopen("/dev/null", "a");
    if (!f) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    int i = 0;
    for (auto _ : state)
        plainRecord(f, i++);
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogFilePrintMsg_Ref);

// A record above the severity limit should cost next to nothing.
void LogFileDroppedRecord(benchmark::State& state)
{
    vexil::LogFile::init("/dev/null", "", 0);
    int i = 0;
    for (auto _ : state)
        vexil::LogFile::printMsg(static_cast<vexil::LogSeverity>(10), "run", "src/bench", 1, "value %d", i++);
    vexil::LogFile::destroy();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogFileDroppedRecord);

} // namespace

BENCHMARK_MAIN();
