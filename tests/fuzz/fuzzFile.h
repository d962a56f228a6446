#pragma once
// Inputs of decoders that read files: the bytes go to a file in a folder of this process, which is
// removed when the process ends normally.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

class Folder {
public:
    Folder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexil-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline const std::string& folder()
{
    static Folder f;
    if (f.path().empty())
        std::abort(); // no temporary folder: nothing can be tested
    return f.path();
}

// Writes bytes as the folder's file name (replacing it) and returns its path.
inline std::string writeFile(const std::string& name, const void* data, std::size_t size)
{
    const std::string path = folder() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        std::abort();
    return path;
}

inline std::string writeFile(const std::string& name, std::string_view bytes)
{
    return writeFile(name, bytes.data(), bytes.size());
}

// The input up to its first NUL byte, and the rest after it (empty without one).
inline std::pair<std::string_view, std::string_view> splitAtNul(const uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t at = all.find('\0');
    if (at == std::string_view::npos)
        return {all, std::string_view()};
    return {all.substr(0, at), all.substr(at + 1)};
}

} // namespace fuzz
