// The device's camera page in the desktop browser.
#pragma once

#include <string>

// The launch command line of the last opencamsh, as it is printed once the
// browser has closed.
extern std::string gwebcam;

// Opens the camera page and returns once the browser has closed; always 0.
int opencamsh();
// Reloads every browser window.
void refresh_cam();
// True when no reload searches, has window processes running or is pending.
bool camera_reload_idle();
