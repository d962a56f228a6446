// RibbexApp: started by the host for one patient; binds the scanner SDK and runs the main window.
#include "scanner-app/appController.h"
#include "scanner-app/appDelegate.h"
#include "scanner-app/scannerSdk.h"

#include "platform/appkit/application.h"
#include "platform/foundation/system.h"

#include <string>
#include <vector>

// Returns 1 when the SDK cannot be found or bound, 2 when awakeFromNib() returns false, otherwise
// the result of the event loop.
int main(int argc, char** argv)
{
    plat::Application::init(argc, argv);

    ribbex::ScannerSdk sdk;
    std::string error;
    const std::string library = ribbex::findScannerSdk(argv[0]);
    // An empty path skips the binding and leaves error empty, hence the fixed text in the message.
    if (library.empty() || !ribbex::bindScannerSdk(library, sdk, error)) {
        plat::sysLog("Cannot load the scanner SDK: %s", library.empty() ? "library not found" : error.c_str());
        return 1;
    }

    const std::vector<std::string> args(argv, argv + argc);
    // Locals are destroyed in reverse order, so the delegate goes before the controller and the
    // controller before sdk.
    ribbex::AppController controller(sdk);
    if (!controller.awakeFromNib(args))
        return 2;
    ribbex::AppDelegate delegate(controller);
    delegate.quitOnSignals();
    delegate.applicationDidFinishLaunching();
    const int rc = plat::Application::exec();
    delegate.applicationWillTerminate();
    return rc;
}
