#pragma once
// The layer-stack demo: plays a stored stack session file back as if the unit were exposing. start
// loads the stack; a playback thread then shows a growing preview (200 columns every 333 ms after a
// 2 s pause), waits 2 s and processes the centre layer, the layers around it and the auto layer on a
// worker pool, reporting each layer as its worker finishes.
//
// Every pause of the playback looks at its stop request: a new start, shutdown and destruction end
// it within a few milliseconds (a running layer job ends at its next step).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "session/recohovland/baseSys.h"
#include "utils/ownedThread.h"

namespace vexil::session::recohovland {

class DemoSys : public BaseSys {
public:
    enum DemoState : int {
        DEMO_NOT_STARTED = 0,
        DEMO_LOADED = 1,
        DEMO_EXPOSING = 2,
        DEMO_PROCESSING = 3,
        DEMO_COMPLETED = 4,
        DEMO_FAILED = 5,
    };

    struct Data {
        imgt::ImageT2<unsigned short> preview;
        int progress = 0; // preview columns shown
        DemoState state = DEMO_NOT_STARTED;
        short errCode = 1;
    };

    // The playback thread.
    class FakeSys {
    public:
        explicit FakeSys(DemoSys& sys);
        FakeSys(const FakeSys&) = delete;
        FakeSys& operator=(const FakeSys&) = delete;
        ~FakeSys();

        // Starts the playback unless one is still running.
        void run();
        // Asks a playback to end and joins it.
        void stop();
        void join();
        bool isRunning() const;
        void threadMain();
        // Marks the finished layers whose run from the centre outwards is unbroken DONE (FAILED for a
        // failed job), and the auto layer once finished. Nothing before the centre has finished.
        void solveMinMaxAl(const std::vector<int>& done, const std::vector<int>& failed);

    private:
        // false when a stop ended the pause.
        bool pause(int ms);
        bool isStopRequested() const;

        DemoSys& sys;
        std::unique_ptr<utils::OwnedThread> thread;
        mutable std::mutex stopMutex;
        std::condition_variable stopCv;
        bool stopRequested = false; // under stopMutex
        std::atomic<bool> running{false};
    };

    // mode and name are kept for the factory; stackPath is the stored stack's ".tif".
    DemoSys(int demoMode, int sysId, const std::string& stackPath, const std::string& displayName);
    // Stops and joins the playback.
    ~DemoSys() override;

    short init() override;
    // A playback still running ends first; then initSession and a new playback: 1, or the load's code.
    short start() override;
    // Waits for the centre layer: 9 when it is ready, else 1.
    short stop() override;
    short getStatus(int& progress) override;
    short getImage(const TargetImage& target, int skip, const imgt::PointT<int>& point) override;
    short waitUntilStopped() override;
    short getFinalErrCode() const override;
    Outcome getFinalOutcome() const override;
    int getCenterLayerIdx() const override;
    int getAutoLayerIdx() const override;
    bool isReprc() const override;
    bool isAutoLayerUpcoming() const override;
    bool isAutoLayerDoneOrFailed() const override;
    bool isAutofocusImage() const override;
    short getDoneRangeStackIdx(int& first, int& last) override;
    // Every 100 ms for at most 20 s: 1 once the layer is done, the demo's code once it has failed, 24
    // after the time or when the playback ended without the layer.
    short prepareForSaveStackIdx(int idx) override;
    void shutdown() override;

    short initSession();
    void setDemoState(DemoState s);
    // Shows the right-most c columns of the centre layer, stretched between its 0.5 % and 95 %
    // histogram points.
    void generatePreview(int c);
    DemoState demoState() const;

    int demoMode;
    int demoSysId;
    std::string displayName;
    std::string stackPath;

private:
    utils::Guarded<Data> data;
    FakeSys fake;
};

} // namespace vexil::session::recohovland
