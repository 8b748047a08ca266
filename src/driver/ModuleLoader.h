// ModuleLoader: inserts a kernel module file with init_module for start-up's preload of
// the USB/IP controller driver. Main thread; needs no driver object.
#pragma once

#include <wx/string.h>

class LocalApplication;

class ModuleLoader {
public:
    // Reads and inserts the module at `path`; failures go to the application's console
    // output and to the error log. False when the module could not be read or inserted.
    static bool loadModule(const wxString& path, LocalApplication* app);
    // A module file we may insert as root: a regular file (not a link) owned by root and
    // writable by nobody else.
    static bool trustedModuleFile(const wxString& path);
};
