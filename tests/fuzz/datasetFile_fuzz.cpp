// The intraoral dataset's data file on arbitrary bytes, as read after unscrambling: only 1 or 216 may
// come out, and a value is handed on only once it decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sensor/dallow/datasetFile.h"

namespace {

using vexil::sensor::dallow::DatasetFile;

// Receives what readMetadata decodes and counts the calls: the ten value setters each add one to
// n, setImage adds nothing. The FPGA version and sensor type are also kept in version, so the
// entry point can convert the version string after the read.
class Sink : public vexil::sensor::dallow::DataSetterFacade {
public:
    void setImage(imgt::ImageT2<unsigned short>&) override {}
    void setLumnetEnabled(bool) override { ++n; }
    void setKv(int) override { ++n; }
    void setMa(int) override { ++n; }
    void setDap(double) override { ++n; }
    void setExpTime(int) override { ++n; }
    void setBoxSwVersion(const std::string&) override { ++n; }
    void setBinning(int) override { ++n; }
    void setCameraSerialNo(int) override { ++n; }
    void setCameraFpgaVersion(const std::string& v) override
    {
        version.setFpgaVer(v);
        ++n;
    }
    void setCameraType(int t) override
    {
        version.setSensorType(t);
        ++n;
    }

    vexil::sensor::dallow::CameraVersion version;
    int n = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    Sink sink;
    const short rc = DatasetFile::readMetadata(text, sink, "fuzz");
    if (rc != 1 && rc != 216)
        std::abort();
    // A successful read must make exactly ten counted calls, so a skipped value (9) or one
    // delivered twice (11) aborts. A new counted setter that readMetadata calls changes this
    // number too.
    if (rc == 1 && sink.n != 10)
        std::abort();
    (void)vexil::sensor::dallow::CameraVersion::convHexToByte(sink.version.getFpgaVerStr());
    return 0;
}
