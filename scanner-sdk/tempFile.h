#pragma once
// Whole files the SDK writes go to "<target>.tmp" beside the target and are renamed over it only
// when complete, so a failed write leaves the old file untouched.
#include <string>

class TTempFile {
public:
    explicit TTempFile(const char* target) : m_target(target), m_path(m_target + ".tmp") { }
    // Removes the temporary file unless it was committed.
    ~TTempFile();
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    // The temporary file to write (closed by the writer before commit).
    const char* path() const { return m_path.c_str(); }
    // Renames it over the target.
    bool commit();

private:
    std::string m_target;
    std::string m_path;
    bool m_done = false;
};
