// Which board a device is: two boards with one device ID (a cloned SD card)
// both act on every command, and only their identities tell them apart. The
// identity is a hash of the machine id (the id itself stays on the board)
// and the local address of the broker link.
#pragma once

#include <string>

// 16 hex digits, the same on every start of one installed system; from the
// boot id when there is no machine id. Under paths_root for tests and chroots.
std::string board_id();

// The local address of the current broker link; empty before the first.
// Set by the connection thread, read by the failsafe tick.
void board_address_set(const std::string &address);
std::string board_address();
