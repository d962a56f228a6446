#pragma once
// Each test runs in a fresh folder under the system temp dir, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vexil::test {

// A directory that exists for the lifetime of the object.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vexil-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Absolute path of rel inside the directory.
    std::string file(const std::string& rel) const;

private:
    std::filesystem::path m_path;
};

// Small file helpers for fixtures.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Fixture: a fresh temp dir that is also the working directory during the test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& dir() const { return m_tmp->path(); }
    std::string file(const std::string& rel) const { return m_tmp->file(rel); }

private:
    std::unique_ptr<TempDir> m_tmp;
    std::filesystem::path m_oldCwd;
};

} // namespace vexil::test
