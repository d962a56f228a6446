#pragma once
// The plates of one run and the output the host collects: each processed image (16-bit TIFF or
// 12-bit JPEG) with its info file, a raw copy with its own info file, and the list file.
#include "scanner-app/imageProcess.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ribbex {

// One plate.
struct ScannedImage {
    bool alreadyRegistred = false; // its identifier was read again
    bool drawRFID = false;         // show the RFID template instead of an image
    int indexOnPage = 0;           // 1..6
    int pageNumber = 0;            // from 1
    int imageNumber = 0;           // from 1
    int imageWidth = 0;
    int imageHeight = 0;
    std::string strPN, strSIZE, strRES, plateID;
    std::shared_ptr<const DispImage> image;
    uint64_t uid = 0;
};
using ScannedImagePtr = std::shared_ptr<ScannedImage>;

class Model {
public:
    Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Folders (under plat::Paths' root).
    static std::string getStoragePath();
    static std::string getStorageRawPath();
    static std::string getINIPath();

    // "_vh_ribbex_<patient>_<n>_<YYYYMMdd_HHmmss>" in local time.
    static std::string createImageName(const std::string& patID, int orderNum);
    static std::string createImageName(const std::string& patID, int orderNum, std::time_t when);
    // Format 1 is "jpg", any other "tif".
    static std::string createImageNameWithFormat(const std::string& name, int format);
    static std::string createImagePath(const std::string& folder, const std::string& name, int format);
    static std::string createImageInfoName(const std::string& folder, const std::string& name, int format);
    static std::string createRawImageTiffPath(const std::string& folder, const std::string& name);
    static std::string createImagesFileName(const std::string& folder, const std::string& patID);
    static std::string createImagesFileNameStudy(const std::string& folder, const std::string& patID, int order);

    // The plates in the order they became known (a snapshot).
    std::vector<ScannedImagePtr> getObjArr() const;
    void addImageObj(const ScannedImagePtr& obj);
    // Plate at a 0-based index, or null.
    ScannedImagePtr getImageObj(int index) const;
    ScannedImagePtr lastImageObj() const;

    // The display pipeline on pixels (w x h, in place) and the files for the host; true when
    // the image was announced in its list file. rawWritten: whether its raw copy was written
    // (an image without it, or without its info files, is not announced).
    bool calcAndSave(uint16_t* pixels, const ScannedImage& obj, const std::string& fileName, int width, int height,
                     bool rawWritten = true);

    void setStrPatID(const std::string& s);
    std::string strPatID() const;
    void setStrPN(const std::string& s);
    std::string strPN() const;
    void setStrSIZE(const std::string& s);
    std::string strSIZE() const;
    void setStrRES(const std::string& s);
    std::string strRES() const;
    void setStrRFID(const std::string& s);
    std::string strRFID() const;
    void setNJPEGQuality(int q) { nJPEGQuality = q; }
    void setBStudy(bool on) { bStudy = on; }

    std::atomic<bool> bStudy{false};
    std::atomic<int> nImages{0};
    std::atomic<int> nCountWaiting{0};
    std::atomic<int> nCountScanned{0};
    std::atomic<int> nRFIDPlates{0};
    std::atomic<int> nJPEGQuality{0};
    std::atomic<int> nConnectionType{0};

private:
    // The notification thread adds plates while the main thread draws them.
    mutable std::mutex m_mutex;
    std::vector<ScannedImagePtr> m_imageArr;
    std::string m_strPatID, m_strPN, m_strSIZE, m_strRES, m_strRFID;
};

} // namespace ribbex
