#pragma once
// The application's window layouts (Qt Designer forms from scanner-app/ui, named after their
// window class).

// The form of the window class, or null when there is none.
const char* AppNib(const char* className);
