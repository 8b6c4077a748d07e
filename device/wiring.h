// How the devices are wired to the board, in the GPIO library's logical
// numbering: the two hardware PWM pins and the twelve plain outputs.
#pragma once

#include <array>
#include <cstdint>

// Each device type gives the two PWM pins its own roles; the first is set up
// first everywhere.
inline constexpr int kFirstPwmPin = 21;  // car throttle, boat motor A duty, head tilt servo
inline constexpr int kSecondPwmPin = 2;  // car steering, boat motor B duty, head pan servo
inline constexpr std::array<int, 2> kPwmPins = {kFirstPwmPin, kSecondPwmPin};

// Every device type sets these up as outputs, low; neither PWM pin is among them.
inline constexpr std::array<int32_t, 12> kPlainOutputPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

// The boat's direction pairs, plain outputs taken over by the boat drive.
inline constexpr int kMotorAForwardPin = 5;
inline constexpr int kMotorAReversePin = 7;
inline constexpr int kMotorBForwardPin = 24;
inline constexpr int kMotorBReversePin = 26;
