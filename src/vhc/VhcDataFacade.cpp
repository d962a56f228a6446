/*
 * Shows the device's frame buffer as an image without copying it. The image's geometry and pixel
 * size are fixed at construction, while every other getter reads the device anew, so its answers
 * can change between calls.
 */
#include "vhc/VhcDataFacade.h"

#include "vhc/VhVhc.h"

namespace vexil::vhc {

VhcDataFacade::VhcDataFacade(CVhVhc& dev, imgt::Size& size) : device(dev)
{
    // Each side is widened before the multiplication so the product cannot overflow int. A side of
    // zero or less gives area 0 and leaves the image empty.
    const std::size_t area = size.w > 0 && size.h > 0
                                 ? static_cast<std::size_t>(size.w) * static_cast<std::size_t>(size.h)
                                 : 0;
    // The limit is in 16-bit words, not bytes: 1500 x 1000 needs 1,500,000 words.
    if (area == 0 || !device.m_pImage || area > device.mFrameBufferWords)
        return;
    const ModeEntry& m = device.modeEntry();
    image = imgt::ImageT2<unsigned short>(
        device.m_pImage, static_cast<unsigned long>(size.w), static_cast<unsigned long>(size.h), imgt::ByReference,
        imgt::ImageT2<unsigned short>::Attrib(m.nPixelSizeH, 4095, static_cast<std::size_t>(size.w)));
}

imgt::ImageT2<unsigned short>& VhcDataFacade::getImage() { return image; }
const imgt::ImageT2<unsigned short>& VhcDataFacade::getImage() const { return image; }
bool VhcDataFacade::getLumnetEnabled() const { return device.mLumnetConnected > 0; }
int VhcDataFacade::getKv() const { return device.mKv; }
int VhcDataFacade::getMa() const { return device.mMa; }
int VhcDataFacade::getExpTime() const { return device.mExposureTimeMs; }
int VhcDataFacade::getBinning() const { return device.getPreprcBinning(); }
double VhcDataFacade::getDap() const { return device.mDap; }
std::string VhcDataFacade::getBoxSwVersion() const { return device.mBoxSwVersion; }
int VhcDataFacade::getCameraSerialNo() const { return device.mSensorSerial; }
sensor::dallow::CameraVersion VhcDataFacade::getCameraVersion() const { return device.cameraVersion(); }
bool VhcDataFacade::isBigSensor() const
{
    // Goes through the virtual getSensorType, so an override there also decides this.
    const int t = getSensorType();
    return t == 2 || t == 3;
}
int VhcDataFacade::getSensorType() const { return device.sensorTypeValue(); }

} // namespace vexil::vhc
