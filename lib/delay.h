#pragma once

// Sleeps sec seconds plus msec milliseconds (0..999) in one high-resolution
// sleep; a sleep cut short by a signal is not resumed.
void Delay_Ms(int sec, int msec);
