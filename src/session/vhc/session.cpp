/*
 * Forwards the host's calls to the one BaseSys it owns; the methods mostly convert arguments, so
 * lasting state lives in that system. Ending a capture or a selection takes two steps, a stop
 * request and then a wait, and the two callers treat a refused stop differently. Image files are
 * written through saveFinalImage: saveImage passes the image the system already holds, while
 * preprocess first has the system load and process a stored file. In both, a failed write goes
 * through errPublic before it reaches the host.
 */
#include "session/vhc/session.h"

#include <string>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "session/hostImageView.h"
#include "imgt/filter/filter.h"
#include "session/vhc/baseSys.h"
#include "utils/imageSave.h"
#include "utils/strings.h"

namespace vexil::session::vhc {

namespace {

// Lets the log calls take a path straight from the host: null becomes an empty text.
std::string printable(const char* text) { return utils::makePrintableStr(text ? text : ""); }

} // namespace

Session::Session(BaseSys* system) : sys(system)
{
    // The other methods dereference sys without a check, so a null system has to be refused here.
    if (!sys)
        throw VH_EXCEPTION("Given sys is NULL.");
}

Session::~Session() = default;

int Session::sessionId() const { return sys->devTypeId(); }

const char* Session::reprcFileTag() const { return sys->imageFileTag(); }

bool Session::isReprcType() const { return sys->isReprc(); }

short Session::getD(int tag, double* out)
{
    // getDouble takes a reference, so a null pointer must be caught before it is dereferenced.
    if (!out)
        return VEXIL_INVALID_PARAMETER_VALUE;
    return sys->getDouble(tag, *out);
}

short Session::getS(int tag, wchar_t* dst, int count) { return sys->getString(tag, dst, count); }

short Session::setD(int tag, double value) { return sys->setDouble(tag, value); }

short Session::setS(int tag, const wchar_t* text, int length)
{
    std::wstring value;
    // Copied by length rather than up to a terminator, so embedded zeros are kept. Null or a
    // length of 0 or less still reaches the system, as an empty text.
    if (text && length > 0)
        value.assign(text, static_cast<std::size_t>(length));
    return sys->setString(tag, value);
}

short Session::selectDev() { return sys->init(); }

short Session::initGrabbing(GrabType, bool) { return sys->start(); }

short Session::unselectDev()
{
    // Any stop failure ends the call without waiting and is reported as the one cancel code; the
    // system's own code is only in the log.
    const short rc = sys->stop();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to unselect, err: %s.", errStr(rc));
        return VEXIL_GRAB_CANCEL_DISABLED;
    }
    const short waited = sys->waitUntilStopped();
    if (waited == VEXIL_OK)
        VLOG(LS_INFO, "Stopped.");
    else
        VLOG(LS_INFO, "Stopped with ec: %s.", errStr(waited));
    return waited;
}

short Session::finishGrabbing()
{
    // Only the cancel code ends the call here. Other stop failures go on to the wait, whose result
    // then decides.
    if (sys->stop() == VEXIL_GRAB_CANCEL_DISABLED) {
        VLOG(LS_NOTE, "Cannot stop in current state.");
        return VEXIL_GRAB_CANCEL_DISABLED;
    }
    const short rc = sys->waitUntilStopped();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Stopped with ec: %s.", errStr(rc));
        return rc;
    }
    VLOG(LS_INFO, "Stopped ok.");
    // A clean wait only says that the system has stopped; how the capture itself ended comes from
    // finalErrCode.
    return sys->finalErrCode();
}

short Session::inquireImage(int, int, int, int& width, int& height, int& xRes, int& yRes, int& bpp, int& sixth)
{
    imgt::Size size;
    int resolution = 0;
    const short rc = sys->inquireImage(size, resolution);
    // The outputs are filled on failure too, so the host must look at the code first. One
    // resolution serves both axes.
    width = size.w;
    height = size.h;
    xRes = resolution;
    yRes = resolution;
    bpp = 16;
    sixth = 0;
    return rc;
}

short Session::getDeviceStatus(short* out)
{
    int status = 0;
    const short rc = sys->getStatus(status);
    if (out)
        *out = static_cast<short>(status);
    return rc;
}

short Session::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    return getImageIntoHostBuffer(*sys, buffer, depth, skip, x, y, width, height);
}

short Session::saveFinalImage(const imgt::ImageT2<unsigned short>& image, const char* path, int format,
                              int quality, int& detail)
{
    if (image.isEmpty()) {
        VLOG(LS_ERR, "Image to be saved is empty.");
        return VEXIL_NO_IMAGE_DATA;
    }
    // Checked before any pixels are copied. It also guards the split below, where whatever is not
    // a 12-bit format is written as 8-bit.
    if (format != utils::RAW_16 && format != utils::TIFF_16 && format != utils::JPEG_12 && format != utils::RAW_8 &&
        format != utils::TIFF_8 && format != utils::JPEG_8) {
        VLOG(LS_ERR, "Unsupported file format: %d requested.", format);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The source stays untouched, so the same image can be saved repeatedly without being inverted
    // twice. Pixel size and maximum are set by hand because the copy is built from width and
    // height alone.
    imgt::ImageT2<unsigned short> copy(image.w(), image.h());
    copy.attrib().pixelUm = image.attrib().pixelUm;
    copy.attrib().pixelMax = image.attrib().pixelMax;
    // Inversion maps v to 4095 - v, for example 1000 to 3095, and applies when the setting is
    // absent.
    if (VexilIni::getBool("DALLOW", "ImageInversionEnabled", true))
        imgt::filter::invertUnsigned<unsigned short, unsigned short>(image, copy, 4095, imgt::PointT<int>{0, 0},
                                                                     image.box());
    else
        image.copyTo(copy, imgt::PointT<int>{0, 0}, image.box());
    if (format == utils::RAW_16 || format == utils::TIFF_16 || format == utils::JPEG_12) {
        utils::prepareSave12bit(copy, copy);
        return utils::saveImageAs16bit(copy, path, format, quality, detail);
    }
    imgt::ImageT2<unsigned char> out;
    utils::prepareSave8bit(copy, out);
    return utils::saveImageAs8bit(out, path, format, quality, detail);
}

short Session::saveImage(const char* path, short* detail, short format)
{
    const imgt::ImageT2<unsigned short>& image = sys->getPreprocessedImage();
    if (image.isEmpty()) {
        VLOG(LS_ERR, "No image to save.");
        return VEXIL_NO_IMAGE_DATA;
    }
    int local = 0;
    const short rc = saveFinalImage(image, path, format, sys->jpegQuality(), local);
    if (rc != VEXIL_OK)
        VLOG(LS_ERR, "Failed to save image to: %s, err: %s", printable(path).c_str(), errStr(rc));
    if (detail)
        *detail = static_cast<short>(local);
    return errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
}

short Session::preprocess(const char* input, const char* output, int format, int quality, int& detail)
{
    // When this fails nothing is written, detail keeps the caller's value and the code is returned
    // without errPublic.
    short rc = sys->preprocessFile(input);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Reprocessing failed, err: %s.", errStr(rc));
        return rc;
    }
    rc = saveFinalImage(sys->getPreprocessedImage(), output, format, quality, detail);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to save final image to: %s, err: %s.", printable(output).c_str(), errStr(rc));
        return errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
    }
    return VEXIL_OK;
}

} // namespace vexil::session::vhc
