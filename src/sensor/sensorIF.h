#pragma once
// What the newer device sessions hold their sensor objects by, and the orientation markers they burn
// into the saved image.
namespace vexil::sensor {

// Orientation letters: 0 none, 3 A, 4 P, 5 L, 6 R.
enum ImageMarker : int {
    MARKER_NONE = 0,
    MARKER_A = 3,
    MARKER_P = 4,
    MARKER_L = 5,
    MARKER_R = 6,
};

// No data and no virtual destructor: sensor objects are never deleted through it.
class SensorIF {
public:
    virtual int getState() = 0;
    virtual bool isPrepareDownloadOk() const = 0;
    // The tag of the sensor's reprocess files ("..._<tag>.tif").
    virtual const char* reprcFileTag() const = 0;

protected:
    ~SensorIF() = default;
};

} // namespace vexil::sensor
