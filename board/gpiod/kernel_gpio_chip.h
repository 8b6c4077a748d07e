// A GPIO chip through the kernel's character-device interface itself (the
// line requests of linux/gpio.h, version 2, Linux 5.10 and later): no library
// in between, so the same binary runs on any distribution's user space.
#pragma once

#include <memory>
#include <string>

#include "board/gpiod/gpio_chip.h"

namespace gpiod_board {

// Opens the chip's device node (path) named name; null with a one-line reason.
std::unique_ptr<GpioChip> open_kernel_gpio_chip(const std::string &name, const std::string &path,
                                                std::string &error);

}  // namespace gpiod_board
