// ClientDriver: placeholder until the USB device bridge lands.
#pragma once

#include <wx/object.h>

#include <cstddef>
#include <cstdint>

class LocalApplication;

class ClientDriver : public wxObject {
public:
    static ClientDriver* createAndStart(LocalApplication* app);
    void driverTxPut(uint8_t* msg, uint16_t connectionId);
    size_t devicesInUseCount();
};
