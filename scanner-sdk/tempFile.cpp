/*
 * Commits a finished temporary file by rename, or deletes it on destruction.
 */
#include "scanner-sdk/tempFile.h"

#include <unistd.h>

#include <cstdio>

TTempFile::~TTempFile()
{
    if (!m_done)
        ::unlink(m_path.c_str());
}

bool TTempFile::commit()
{
    // A failed rename leaves m_done false, so the destructor still deletes the file.
    m_done = std::rename(m_path.c_str(), m_target.c_str()) == 0;
    return m_done;
}
