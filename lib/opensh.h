// The device's camera page in the desktop browser.
#pragma once

// Opens the camera page and returns once the browser has closed; always 0.
int opencamsh();
// Reloads every browser window.
void refresh_cam();
