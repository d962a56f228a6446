/*
 * Creates uniquely named folders and removes them again, and reads and writes small files in
 * binary mode. The fixture moves the process into such a folder for the test and back out before
 * deleting it.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vexil::test {

TempDir::TempDir(const std::string& prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    m_path = std::filesystem::path(buf.data());
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::file(const std::string& rel) const
{
    return (m_path / rel).string();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads the same as an empty one.
    if (!in)
        return std::string();
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TempDirTest::SetUp()
{
    m_tmp = std::make_unique<TempDir>();
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(m_tmp->path());
}

void TempDirTest::TearDown()
{
    std::error_code ec;
    std::filesystem::current_path(m_oldCwd, ec);
    m_tmp.reset();
}

} // namespace vexil::test
