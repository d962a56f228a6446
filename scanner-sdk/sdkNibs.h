#pragma once
// The window layouts built into the SDK (Qt Designer forms from scanner-sdk/ui, one per window
// class, named after it).

// The form of the window class, or null when there is none.
const char* SdkNib(const char* className);
