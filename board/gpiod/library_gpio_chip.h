// A GPIO chip through an installed libgpiod of the 1.x generation, for the
// settings that name one ([gpio] gpiod_library).
#pragma once

#include <memory>
#include <string>

#include "board/gpiod/gpio_chip.h"
#include "board/gpiod/gpiod_library.h"

namespace gpiod_board {

// Opens the chip's device node (path) named name through the library's calls,
// which outlive the chip; null with a one-line reason.
std::unique_ptr<GpioChip> open_library_gpio_chip(const GpiodCalls &calls, const std::string &name,
                                                 const std::string &path, std::string &error);

}  // namespace gpiod_board
