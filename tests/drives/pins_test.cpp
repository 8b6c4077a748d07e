// Set-up, neutral and stop sequences of the output pins, and the pin command.
#include <functional>
#include <string>

#include "gpio_pwm.h"
#include "gpio_record.h"

namespace {

const int kTablePins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

GpioCalls table_set_up() {
  GpioCalls out;
  for (int pin : kTablePins) {
    out.push_back(mode(pin, 1));
    out.push_back(level(pin, 0));
  }
  return out;
}

GpioCalls table_low() {
  GpioCalls out;
  for (int pin : kTablePins) out.push_back(level(pin, 0));
  return out;
}

struct SequenceCase {
  const char *name;
  std::function<void()> run;
  GpioCalls expected;
};

class PinSequences : public SimBoardTest {};

TEST_F(PinSequences, EachOperationMakesExactlyItsCallsInOrder) {
  const GpioCalls pwm_set_up = {mode(21, 2),     mode(2, 2),        clock_div(21, 480),
                                range(21, 1000), clock_div(2, 480), range(2, 1000)};
  const SequenceCase cases[] = {
      {"pin_init", pin_init, table_set_up()},
      {"pin_ship_init", pin_ship_init, table_set_up()},
      {"pin_all_default", pin_all_default, table_low()},
      {"pin_all_ship_default", pin_all_ship_default, table_low()},
      {"pwm_speed", pwm_speed, pwm_set_up},
      {"midde_pwm", midde_pwm, {duty(21, 75), duty(2, 70)}},
      {"ship_stop_pwm",
       ship_stop_pwm,
       {duty(21, 0), duty(2, 0), level(5, 0), level(7, 0), level(24, 0), level(26, 0)}},
  };
  for (const SequenceCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    c.run();
    EXPECT_EQ(recorded_calls(), c.expected);
  }
}

TEST_F(PinSequences, PwmSetUpLeavesBothChannelsAtTheCarRange) {
  pwm_speed();
  pwm_speed();
  for (int pin : {21, 2}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(sim::pin(pin).mode, 2);
    EXPECT_EQ(sim::pin(pin).clock, 480);
    EXPECT_EQ(sim::pin(pin).range, 1000u);
  }
}

struct PinCommandCase {
  int pin;
  int value;
  GpioCalls expected;
  std::string printed;
};

class PinCommand : public SimBoardTest {};

TEST_F(PinCommand, WritesAndReportsOnlyLevelsZeroAndOne) {
  const PinCommandCase cases[] = {
      {10, 1, {level(10, 1)}, "pin:10,1\n"},
      {10, 0, {level(10, 0)}, "pin:10,0\n"},
      {3, 1, {level(3, 1)}, "pin:3,1\n"},  // not a table pin: written all the same
      {10, 2, {}, ""},
      {10, -1, {}, ""},
  };
  for (const PinCommandCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "pin_value(" << c.pin << ", " << c.value << ")");
    sim::reset();
    testing::internal::CaptureStdout();
    pin_value(c.pin, c.value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(recorded_calls(), c.expected);
  }
}

}  // namespace
