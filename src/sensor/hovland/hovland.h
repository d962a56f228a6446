#pragma once
// The layer-stack sensor. So far only its file-name tag, which the panoramic filter queue also uses
// as the label of its debug dumps.

namespace vexil::sensor::hovland {

class Hovland {
public:
    // "HOVLAND": the tag of layer-stack files.
    static const char* hovlandFileNameTag() { return "HOVLAND"; }
};

} // namespace vexil::sensor::hovland
