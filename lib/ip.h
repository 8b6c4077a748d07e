#pragma once

extern char ip_address[16];

// Looks up the board's IPv4 address (the last one listed) and prints it.
// 0 after a lookup, -1 when the address list could not be had.
int ipaddr();
