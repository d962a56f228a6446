#pragma once
// A main configuration for a benchmark run: its folders in a temporary directory of its own, which
// goes with the object.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/vexiliniClass.h"

namespace bench {

struct TempIni {
    std::filesystem::path dir;

    // body follows the [PATHS] section that points the temporary and images folders into dir.
    explicit TempIni(const std::string& body)
    {
        char tmpl[] = "/tmp/vexil-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream ini(dir / "vexil.ini");
        ini << "[PATHS]\nTempDir = " << dir.string() << "/\nImagesDir = " << dir.string() << "/\n" << body;
        ini.close();
        vexil::VexilIni::load((dir / "vexil.ini").string().c_str());
    }
    ~TempIni() { std::filesystem::remove_all(dir); }
    TempIni(const TempIni&) = delete;
    TempIni& operator=(const TempIni&) = delete;
};

} // namespace bench
