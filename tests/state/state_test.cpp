// The state object's layout per device type and when it is due, from values
// written through the GPIO entry points (the shadow sees them as they pass).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "board/gpio.h"
#include "board/output_shadow.h"
#include "device/device_table.h"
#include "gpio_pwm_2.h"
#include "state/board_identity.h"
#include "state/device_state.h"
#include "state/state_watch.h"

namespace {

const std::string kVersion = "\"version\":\"" TELEOPD_TEST_VERSION "\"";

// Every pin the GPIO layer keeps back at 0, written as any caller writes it.
void all_outputs_low() {
  for (int pin = 0; pin < kShadowPins; ++pin) digitalWrite(pin, GPIO_LOW);
}

std::string zero_pins() {
  return R"("5":0,"6":0,"7":0,"10":0,"16":0,"20":0,"22":0,"23":0,"24":0,"25":0,"26":0,"27":0)";
}

TEST(DeviceState, LaysOutEachDeviceTypesOutputsAsLastWritten) {
  struct Case {
    DeviceType type;
    void (*drive)();
    std::string outputs;
  };
  const Case cases[] = {
      {DEVICE_CAR,
       [] {
         pwmWrite(21, 55);
         pwmWrite(2, 105);
         digitalWrite(27, 1);
       },
       R"("throttle":55,"steering":105,"pins":{"5":0,"6":0,"7":0,"10":0,"16":0,"20":0,"22":0,"23":0,"24":0,"25":0,"26":0,"27":1})"},
      {DEVICE_SWITCH_BOARD,
       [] {
         digitalWrite(2, 1);
         digitalWrite(5, 1);
       },
       R"("pins":{"5":1,"6":0,"7":0,"10":0,"16":0,"20":0,"22":0,"23":0,"24":0,"25":0,"26":0,"27":0,"2":1,"21":0})"},
      {DEVICE_BOAT,
       [] {
         pwmWrite(21, 1000);
         pwmWrite(2, 400);
         digitalWrite(5, 1);
         digitalWrite(26, 1);
       },
       R"("motor_a":{"duty":1000,"forward":1,"reverse":0},"motor_b":{"duty":400,"forward":0,"reverse":1},)"
       R"("turn":"straight","pins":{"5":1,"6":0,"7":0,"10":0,"16":0,"20":0,"22":0,"23":0,"24":0,"25":0,"26":1,"27":0})"},
      {DEVICE_PAN_TILT,
       [] {
         PTZ_pwm_up();
         PTZ_pwm_left();
         PTZ_pwm_left();
       },
       R"("pan":84,"tilt":93,"pins":{)" + zero_pins() + "}"},
      {DEVICE_NONE, [] { pwmWrite(21, 60); }, ""},
  };
  for (const Case &c : cases) {
    PTZ_pwm_init();
    all_outputs_low();
    c.drive();
    const DeviceRow &row = device_row(c.type);
    EXPECT_EQ(device_state_json(row, true, 12.345), std::string(R"({"device":")") + row.kind.name + "\"," +
                                                        kVersion + R"(,"board":{"id":")" + board_id() +
                                                        R"(","address":""},"failsafe":true,"outputs":{)" +
                                                        c.outputs + R"(},"since":12.345})");
  }
}

TEST(StateWatch, IsDueOnlyWhenWhatItShowsChangesOrTheLinkIsFresh) {
  all_outputs_low();
  const DeviceRow &car = device_row(DEVICE_CAR);
  StateWatch watch;
  ASSERT_TRUE(watch.tick(car, false, false)) << "the first tick has something to say";
  EXPECT_FALSE(watch.tick(car, false, false)) << "nothing changed";

  pwmWrite(21, 60);
  std::optional<std::string> state = watch.tick(car, false, false);
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(R"("throttle":60)"), std::string::npos) << *state;

  pwmWrite(21, 60);
  EXPECT_FALSE(watch.tick(car, false, false)) << "the same duty written again is no change";
  digitalWrite(0, 1);
  digitalWrite(1, 0);
  EXPECT_FALSE(watch.tick(car, false, false)) << "the power monitor's bus is not shown";
  digitalWrite(3, 1);
  EXPECT_FALSE(watch.tick(car, false, false)) << "pin 3 is none of the car's outputs";

  state = watch.tick(car, true, false);
  ASSERT_TRUE(state) << "the failsafe engaged";
  EXPECT_NE(state->find(R"("failsafe":true)"), std::string::npos) << *state;
  EXPECT_FALSE(watch.tick(car, true, false));

  state = watch.tick(car, true, true);
  ASSERT_TRUE(state) << "a fresh connection gets the state again";
  EXPECT_NE(state->find(R"("throttle":60)"), std::string::npos) << *state;

  // A warning's start and end are news, and it is shown only while it lasts.
  const std::pair<StateWarnings, std::string> warnings[] = {
      {{.conflict = true}, R"("failsafe":true,"conflict":true,"outputs")"},
      {{.clash = true}, R"("failsafe":true,"clash":true,"outputs")"},
      {{.clock_step = ShownClockStep{"phone-1", -4999.6}},
       R"("failsafe":true,"clock_step":{"sender":"phone-1","step_ms":-5000},"outputs")"},
  };
  for (const auto &[warning, shown] : warnings) {
    state = watch.tick(car, true, false, warning);
    ASSERT_TRUE(state) << shown;
    EXPECT_NE(state->find(shown), std::string::npos) << *state;
    EXPECT_FALSE(watch.tick(car, true, false, warning)) << shown;
    state = watch.tick(car, true, false);
    ASSERT_TRUE(state) << "the end of " << shown;
    EXPECT_NE(state->find(R"("failsafe":true,"outputs")"), std::string::npos) << *state;
  }
}

TEST(StateWatch, SinceIsTheTimeOfTheLastChangeItShows) {
  all_outputs_low();
  const DeviceRow &car = device_row(DEVICE_CAR);
  StateWatch watch;
  auto since_of = [](const std::string &state) {
    return std::stod(state.substr(state.find("\"since\":") + 8));
  };
  // Milliseconds apart, so that each change has a stamp of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pwmWrite(2, 80);
  const double driven = since_of(*watch.tick(car, false, false));
  EXPECT_GT(driven, 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pwmWrite(2, 81);
  const double steered = since_of(*watch.tick(car, false, false));
  EXPECT_GT(steered, driven);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  digitalWrite(0, 1);  // a change of a pin the car does not show
  watch.tick(car, false, false);
  EXPECT_EQ(since_of(*watch.tick(car, false, true)), steered) << "a change it does not show leaves since";
  EXPECT_GE(since_of(*watch.tick(car, true, false)), steered) << "the failsafe's flip is a change";
}

// The switch board's failsafe moves its PWM pins and puts them back on every
// tick: the state shows where they settled, so an idle board says it once.
TEST(StateWatch, AnIdleSwitchBoardPublishesItsStateOnce) {
  all_outputs_low();
  const DeviceRow &board = device_row(DEVICE_SWITCH_BOARD);
  board.set_up();
  StateWatch watch;
  int published = 0;
  for (int tick = 0; tick < 50; ++tick) {
    board.failsafe();
    published += watch.tick(board, true, false).has_value() ? 1 : 0;
  }
  EXPECT_EQ(published, 1);
  digitalWrite(21, 1);
  board.failsafe();
  const std::optional<std::string> state = watch.tick(board, true, false);
  EXPECT_FALSE(state.has_value()) << "set and put back within one tick: nothing settled anew";
  digitalWrite(21, 1);
  ASSERT_TRUE(watch.tick(board, false, false).has_value());
  EXPECT_NE(watch.tick(board, false, true)->find(R"("21":1)"), std::string::npos);
}

}  // namespace
