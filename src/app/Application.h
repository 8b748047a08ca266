// Application: the abstract root of the application object's class tree.
#pragma once

#include <wx/object.h>

class Application : public wxObject {
public:
    ~Application() override = default;

protected:
    Application() = default;
};
