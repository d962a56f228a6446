#pragma once
// What a thumbnail slot shows for its plate, and the message view's drop rule.
#include "scanner-app/imageProcess.h"
#include "scanner-app/model.h"

#include <string>
#include <vector>

namespace ribbex {

class Thumbnail {
public:
    // A slot's size in the main window; the picture fills it less a margin of 10.
    static constexpr int kWidth = 150;
    static constexpr int kHeight = 190;

    struct Picture {
        DispImage image;
        std::string caption; // drawn centred over the picture; empty: none
        bool highlight = false;
    };

    // The plate's image (or the RFID template) cropped to the slot's proportions and scaled to
    // its area; the plate identifier as caption, in the highlight style once when the plate was
    // read again (the flag is cleared). Empty when there is nothing to draw.
    static Picture render(ScannedImage& obj, int boundsWidth, int boundsHeight);
    // The centred crop of src with the proportions of width x height, scaled to that size.
    static DispImage resizeImage(const DispImage& src, int width, int height);
    // The picture of a plate announced by the RFID reader and not scanned yet.
    static const DispImage& rfidTemplate();
    // An empty caption is drawn as "No ID".
    static std::string captionText(const std::string& text);
};

class MessageView {
public:
    // A drop is taken when the first file name has the extension "tif"; it is then posted on
    // "scrImg-msg" with the key "imagePath".
    static bool performDragOperation(const std::vector<std::string>& paths);
    // The text the view draws for the controller's text.
    static std::string displayText(const std::string& text);
};

} // namespace ribbex
