// Program entry of the window: the display check, the browser engine's
// start-up settings, then the main window and the event loop.
#pragma once

namespace vantorial::app {

//! True when a window can be shown: a display (X11 or Wayland) or an explicit Qt platform.
bool HasDisplay();

int RunApplication(int argc, char** argv);

}  // namespace vantorial::app
