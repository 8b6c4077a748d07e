// PLACEHOLDER: replaced by the camera page implementation.
#include "opensh.h"

int opencamsh() { return 0; }
void refresh_cam() {}
