#pragma once
// Stop requests reach the panel code as boost thread interruptions: the grabber interrupts its own
// thread, and every pause and receive wait of the link and the grabber looks at the request in short
// steps. Threads that nobody interrupts (the owner's calls) never see one. The code here reads the
// request only and contains no interruption point, so nothing throws boost::thread_interrupted.
namespace vexil::sensor::quarn {

// Longest step of a wait between two looks at the stop request.
constexpr int STOP_POLL_MS = 10;

bool isStopRequested();
// Sleeps ms in steps of at most STOP_POLL_MS; false, at once, when a stop is requested.
bool pauseUnlessStopped(int ms);

} // namespace vexil::sensor::quarn
