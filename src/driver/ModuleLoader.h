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
    // Inserts "usbip-core.ko", then "vhci-hcd.ko" from `dir` ("" or ending in "/"), only
    // when both are trusted module files; false when one is not or an insert failed.
    static bool loadModulePair(const wxString& dir, LocalApplication* app);

    // The insert call (init_module: image, size, parameters; 0 or -1 with errno). A seam
    // for tests; the system call by default.
    using InsertCall = long (*)(const void* image, unsigned long size, const char* params);
    static InsertCall insertCall;
};
