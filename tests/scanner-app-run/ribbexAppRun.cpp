// The application as the host runs it: RibbexApp started in study mode for a patient, against the
// simulated scanner (127.0.0.1) and RFID reader. It reports the scanner on its standard output,
// writes a scanned plate with its info, list and flag files into the storage folder, and ends
// when the host drops the close flag file.
#include "sim/rfid/rfidSim.h"
#include "sim/scanner/scannerSim.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexil::test::readFile;
using vexil::test::writeFile;

// A child process with its standard output collected; killed and reaped when still running at
// the end.
class Child {
public:
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errFile)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        // The sanitizer build's settings (suppressions) reach the child too.
        for (char** e = environ; *e; ++e)
            for (const char* keep : {"LSAN_OPTIONS=", "ASAN_OPTIONS=", "UBSAN_OPTIONS="})
                if (std::strncmp(*e, keep, std::strlen(keep)) == 0)
                    envp.push_back(*e);
        envp.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            m_pid = -1;
            return false;
        }
        m_fd = out[0];
        m_reader = std::thread([this] { readLoop(); });
        return true;
    }
    ~Child()
    {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_reader.joinable())
            m_reader.join(); // the pipe ends with the process
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Waits up to ms for the output to hold text.
    bool waitForOutput(const std::string& text, int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return m_output.find(text) != std::string::npos; });
    }
    void signal(int sig) { ::kill(m_pid, sig); }
    std::string output()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }
    // Waits up to ms for the process to end; its exit status, or -1.
    int waitExit(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    void readLoop()
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_output.append(buf, size_t(n));
            m_cv.notify_all();
        }
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_exited = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_output;
};

// Files of the storage folder whose names match pattern.
std::vector<std::string> matching(const std::string& folder, const std::string& pattern)
{
    std::vector<std::string> names;
    const std::regex re(pattern);
    if (fs::is_directory(folder))
        for (const auto& e : fs::directory_iterator(folder))
            if (std::regex_match(e.path().filename().string(), re))
                names.push_back(e.path().filename().string());
    return names;
}

bool waitForFile(const std::string& path, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

class RibbexAppRun : public vexil::test::TempDirTest {};

TEST_F(RibbexAppRun, HostRunsAStudyAgainstTheSimulatedScanner)
{
    const std::string root = dir().string();
    const std::string storage = root + "/Library/Preferences/Varnholt/Ribbex";
    const std::string work = root + "/work";
    fs::create_directories(storage + "/config"); // as the README's run: the app makes the others
    fs::create_directories(root + "/Library/Logs/Varnholt");
    fs::create_directories(root + "/serial");
    fs::create_directories(work);

    sim::ScannerSim scanner;
    ASSERT_TRUE(scanner.startNetwork("127.0.0.1"));
    scanner.setRecordInt32(180, 1); // HD until the scan
    scanner.setRecordInt32(496, 0); // the smallest plate
    scanner.setPlateImage(387);
    sim::RfidReaderSim reader;
    ASSERT_TRUE(reader.plug(root + "/serial"));

    writeFile(storage + "/config/Ribbex.ini", "[GENERAL]\nWORKING_FOLDER = " + work + "\n");
    writeFile(work + "/caskor.ini", "[SCANNER]\nCONNECTION = MANUAL\nSKIPCHECKCALIBRATION = 1\n[NETWORK]\n"
                                    "HOST = 127.0.0.1\nBROADCAST = 127.0.0.1\nPORT = " +
                                        std::to_string(scanner.port()) + "\n");

    Child app;
    ASSERT_TRUE(app.start({RIBBEX_APP, "P", "-Study"},
                          {"PLAT_ROOT=" + root, "QT_QPA_PLATFORM=offscreen", "PLAT_LOG_STDERR=0",
                           "PLAT_SERIAL_VIRTUAL=" + root + "/serial", "PLAT_USB_LOOP=" + root + "/no-usb.sock",
                           "HOME=" + root, "PATH=/usr/bin:/bin"},
                          root + "/app.err"));

    // The scanner connects: its state, then its serial number, then the first resolution.
    ASSERT_TRUE(app.waitForOutput("SN: CK11-130400-000000\n", 15000)) << app.output() << readFile(root + "/app.err");
    EXPECT_NE(app.output().find("SCANNER: Scanner: connected\nSN: CK11-130400-000000\n"), std::string::npos)
        << app.output();
    EXPECT_TRUE(app.waitForOutput("RESO: HD\n", 5000)) << app.output();

    // A plate scanned at the scanner in SD arrives, is written and announced as SD.
    scanner.setRecordInt32(180, 0);
    scanner.scan();
    ASSERT_TRUE(waitForFile(storage + "/_VH_RIBBEX_FILES_P_1.txt.flag", 30000))
        << app.output() << readFile(root + "/Library/Logs/Varnholt/RibbexApp.log");
    const auto images = matching(storage, "_vh_ribbex_P_1_[0-9]{8}_[0-9]{6}\\.tif");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_GT(fs::file_size(storage + "/" + images[0]), 100000u);
    EXPECT_EQ(readFile(storage + "/_VH_RIBBEX_FILES_P_1.txt"), storage + ";" + images[0] + ";");
    const std::string info = readFile(storage + "/" + images[0] + ".txt");
    EXPECT_NE(info.find("RES=0\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("PATID=P\r\n"), std::string::npos) << info;
    EXPECT_EQ(matching(storage + "/images", "_raw_.*\\.tif").size(), 1u);

    // A plate on the RFID reader is announced (and becomes the run's second plate).
    ASSERT_TRUE(app.waitForOutput("READER: RFID Connected\n", 10000)) << app.output();
    reader.presentTag(0x00A1B2C3D4E5F607ull);
    EXPECT_TRUE(app.waitForOutput("RFIDPROID: a1b2c3d4e5f607\n", 5000)) << app.output();

    // The host asks for the images in the scanner: the sheet reads the scanner's index.
    const std::string appLog = root + "/Library/Logs/Varnholt/RibbexApp.log";
    const auto indexRequests = [&scanner] {
        int n = 0;
        for (const auto& p : scanner.received()) {
            int32_t kind = 0;
            std::memcpy(&kind, p.bytes.data() + 504, 4);
            n += p.carrier == sim::ScannerSim::TCP && kind == 0x20000000;
        }
        return n;
    };
    ASSERT_EQ(indexRequests(), 0);
    writeFile(storage + "/BrowseImages.flag", "");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readFile(appLog).find("Shows 'Images in Scanner' -dialog") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(readFile(appLog).find("\tBrowse command from Caldon\n"), std::string::npos);
    EXPECT_NE(readFile(appLog).find("\tShows 'Images in Scanner' -dialog \n"), std::string::npos);
    EXPECT_EQ(readFile(appLog).find("Could not update images in scanner table"), std::string::npos);
    EXPECT_EQ(indexRequests(), 1);

    // The host closes it.
    writeFile(storage + "/CloseApp.flag", "");
    EXPECT_EQ(app.waitExit(20000), 0) << app.output();
    EXPECT_FALSE(fs::exists(storage + "/CloseApp.flag"));
    const std::string log = readFile(root + "/Library/Logs/Varnholt/RibbexApp.log");
    EXPECT_NE(log.find("\tClose command from Caldon\n"), std::string::npos);
    EXPECT_NE(log.find("OK. App will terminate NOW!"), std::string::npos);

    // Standard output carries the study lines only.
    const std::string out = app.output();
    const std::regex study("[A-Z]+: .*");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, study)) << line;
}

TEST_F(RibbexAppRun, HostStopsItWithASignalAndItQuitsAsFromItsWindow)
{
    const std::string root = dir().string();
    const std::string storage = root + "/Library/Preferences/Varnholt/Ribbex";
    const std::string log = root + "/Library/Logs/Varnholt/RibbexApp.log";
    fs::create_directories(storage + "/config");
    fs::create_directories(root + "/Library/Logs/Varnholt");
    sim::ScannerSim scanner;
    ASSERT_TRUE(scanner.startNetwork("127.0.0.1"));
    writeFile(storage + "/config/Ribbex.ini", "[GENERAL]\nWORKING_FOLDER = " + root + "\n");
    writeFile(root + "/caskor.ini", "[SCANNER]\nCONNECTION = MANUAL\nSKIPCHECKCALIBRATION = 1\n[NETWORK]\n"
                                    "HOST = 127.0.0.1\nBROADCAST = 127.0.0.1\nPORT = " +
                                        std::to_string(scanner.port()) + "\n");
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        fs::remove(log);
        Child app;
        ASSERT_TRUE(app.start({RIBBEX_APP, "P", "-Study"},
                              {"PLAT_ROOT=" + root, "QT_QPA_PLATFORM=offscreen", "PLAT_LOG_STDERR=0",
                               "PLAT_SERIAL_VIRTUAL=" + root, "PLAT_USB_LOOP=" + root + "/no-usb.sock",
                               "HOME=" + root, "PATH=/usr/bin:/bin"},
                              root + "/app.err"));
        ASSERT_TRUE(app.waitForOutput("SN: CK11-130400-000000\n", 15000)) << app.output();
        app.signal(sig);
        EXPECT_EQ(app.waitExit(20000), 0) << app.output();
        // The SDK was closed and the log ended as on any quit.
        const std::string text = readFile(log);
        EXPECT_NE(text.find("appTerm: OK. Close SDK..."), std::string::npos) << text;
        EXPECT_NE(text.find("OK. App will terminate NOW!"), std::string::npos) << text;
        EXPECT_NE(text.find("------ END ------------------------- END --------"), std::string::npos) << text;
    }
}

} // namespace
