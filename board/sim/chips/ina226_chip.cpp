// PLACEHOLDER: replaced by the INA226 chip model.
#include "board/sim/chips/ina226_chip.h"

namespace sim {
std::shared_ptr<ChipModel> make_ina226_chip(const Ina226ChipOptions &) { return nullptr; }
}  // namespace sim
