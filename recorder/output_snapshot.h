// Where the outputs settled, as an outputs event: read while no output
// changes (Controller::settled), on the failsafe tick, never on the command path.
#pragma once

#include "device/device_table.h"
#include "recorder/event.h"

namespace recorder {

Event outputs_event(const DeviceRow &row);

}  // namespace recorder
