#pragma once
// The systems behind the control-box sensor's session: BaseSys answers what every system shares
// (the output quality, the dataset file endings and the pruning of old datasets in the images
// folder); the reprocessing system (ReprcSys) is the only one.
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/imageUtils.h"
#include "imgt/pointt.h"
#include "imgt/size.h"
#include "utils/guarded.h"

namespace vexil::session::vhc {

// Decimal text of value.
std::string intToString(int value);

class BaseSys {
public:
    using TargetImage = imgt::detail::BaseImageX<false>;

    BaseSys();
    BaseSys(const BaseSys&) = delete;
    BaseSys& operator=(const BaseSys&) = delete;
    virtual ~BaseSys();

    // The session kind: 20.
    virtual int devTypeId() const;
    virtual const char* devTypeName() const;
    // "Dallow".
    virtual const char* imageFileTag() const;
    virtual short getDouble(int tag, double& out);
    // 39 for a null buffer or a count below 1.
    virtual short getString(int tag, wchar_t* dst, int count);
    virtual short setString(int tag, const std::string& text);
    virtual short setString(int tag, const std::wstring& text);
    // 2000: the output quality, rounded half up, 1..100 (39 outside); others 37.
    virtual short setDouble(long tag, double value);
    virtual const imgt::ImageT2<unsigned short>& getPreprocessedImage() const = 0;
    virtual short init() = 0;
    virtual short start() = 0;
    virtual short stop() = 0;
    virtual short waitUntilStopped() = 0;
    virtual short inquireImage(imgt::Size& size, int& resolution) = 0;
    virtual short getStatus(int& status) const = 0;
    virtual short getImage(const TargetImage& target, int skip, const imgt::PointT<int>& origin) = 0;
    virtual short finalErrCode() const = 0;
    virtual short finalOutcome() const = 0;
    virtual bool isReprc() const;
    // ".tif", ".dat" and ".dat.txt".
    virtual void addFileExtensions(std::vector<std::string>& endings) const;
    // Keeps the newest [DALLOW] TempImageMaxCnt - 1 "DALLOW" dataset files of each ending in the
    // images folder: 1, or 221.
    virtual short cleanupFiles();
    virtual short preprocessFile(const char* path);

    short preprocess();
    int jpegQuality() const;

    // A stored dataset of the control-box sensor: a file stem ending in "INTRA", "Intra", "Wenda"
    // or "DALLOW".
    static bool isReprcFilename(const char* path);

private:
    utils::Guarded<int> quality;
};

} // namespace vexil::session::vhc
