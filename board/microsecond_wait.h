// The board library's delayMicroseconds, for the backends that have no library of their own.
#pragma once

void wait_microseconds(unsigned int how_long);
