#!/bin/bash
# The kernel gate's checks, run as root inside its VM on Debian's kernel (see
# tools/gates/kernel): the build machine's user space, read-only under a
# tmpfs overlay, with nothing else running. The last line says whether they
# passed. From the kernel command line: teleopd_build (the build folder).
set -uo pipefail
build=$teleopd_build
work=/tmp/gate
port=1884
source "$(dirname "$0")/vm-lib.sh"

# ---- The backend's own tests on the simulated chip ----------------------------------------

unit_tests_on_the_kernel() {
  local out
  out=$("$build/tests/board/gpiod_test" --gtest_filter='GpiodOnTheKernel.*' 2>&1)
  echo "$out" | sed -n '/^\[  \(PASSED\|FAILED\|SKIPPED\)/p; /Failure/,+4p'
  if ! echo "$out" | grep -q '^\[  PASSED  \] [1-9]' || echo "$out" | grep -q 'SKIPPED\|FAILED'; then
    fail "the backend's tests on the simulated chip"
  fi
}

# ---- The daemon as the board runs it ------------------------------------------------------

daemon_pid=
start_daemon() { # start_daemon ID
  write_settings "$1"
  "$build/teleopd" --config "$work/teleopd.conf" >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  for _ in $(seq 600); do
    grep -q 'Connected to broker' "$work/daemon.out" && { sleep 1; return 0; }
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the daemon for $1 did not connect"
  cat "$work/daemon.err"
  return 1
}
stop_daemon() {
  kill -TERM "$daemon_pid" 2>/dev/null
  wait "$daemon_pid"
  local status=$?
  check "SIGTERM ends the daemon with status 0" 0 "$status"
  check_nothing_refused
}
# The core refuses a duty above the period and any write before the export; the daemon says each failure.
check_nothing_refused() {
  check "no GPIO or PWM write refused" "" "$(grep -i 'pwm\|GPIO\|board map' "$work/daemon.err")"
}

# Another program holds a line of the map: the start ends at once, naming the holder.
line_held_by_another_program() {
  echo "kernel gate: a line another program holds"
  gpioset --mode=signal "$gpio_chip" 17=1 &
  local holder=$!
  check_soon "gpioset holds GPIO17" "gpioset out hi" debug_gpio 17
  write_settings AB01KERNEL
  "$build/teleopd" --config "$work/teleopd.conf" >/dev/null 2>"$work/held.err"
  check "the start ends with status 1" 1 $?
  check "one line names the line and its holder" "board map: pin 5: $gpio_chip line 17 is in use by 'gpioset'" \
    "$(grep 'board map' "$work/held.err")"
  kill "$holder"
  wait "$holder" 2>/dev/null
}

# The Pi 3's map on this chip: the chip has the lines, not the label, and the start says so for each pin.
map_of_another_board() {
  echo "kernel gate: a map for another board"
  write_settings AB01KERNEL
  sed -i "s/= pinctrl-bcm2711$/= pinctrl-bcm2835/" "$work/teleopd.conf"
  "$build/teleopd" --config "$work/teleopd.conf" >/dev/null 2>"$work/other.err"
  check "the start ends with status 1" 1 $?
  check "a line for each pin, naming the chip's label" \
    "12 board map: pin 5: $gpio_chip is labelled 'pinctrl-bcm2711', not 'pinctrl-bcm2835' as the board map says" \
    "$(grep -c 'is labelled' "$work/other.err") $(grep 'pin 5:' "$work/other.err")"
  check "no line was requested" "" "$(debug_gpio 17)"
}

car() {
  local id=AB01KERNEL
  echo "kernel gate: car"
  start_daemon $id || return
  check "the throttle's first state, neutral 75" "$(running 75)" "$(pwm_received 0)"
  check "the steering's first state, centre 70" "$(running 70)" "$(pwm_received 1)"
  check "the power monitor read through the kernel: the I2C pins GPIO2 and GPIO3 left alone" "" \
    "$(debug_gpio 2)$(debug_gpio 3)"
  keep_sending $id "$(drive_command 1 100)" "$(pin_command 5 1)"
  check_soon "forward 100: throttle 68 as the chip received it" "$(running 68)" pwm_received 0
  check_soon "sysfs shows the same duty" "$(ns 68)" sysfs_pwm 0 duty_cycle
  check_soon "pin 5 high: GPIO17 drives 1" 1 wire 17
  check_soon "the kernel shows GPIO17 held by teleopd, out hi" "teleopd out hi" debug_gpio 17
  stop_sending
  keep_sending $id "$(drive_command 3 100)"
  check_soon "left 100: steering 105" "$(running 105)" pwm_received 1
  stop_sending
  check_soon "the failsafe: pin 5 back to 0" 0 wire 17
  check_soon "the failsafe: throttle back to 75" "$(running 75)" pwm_received 0
  check_soon "the failsafe: steering back to 70" "$(running 70)" pwm_received 1
  report_check $id
  hwmon_numbers_swap $id
  # A crash while driving: the service manager's --neutral puts the outputs back.
  keep_sending $id "$(drive_command 1 200)" "$(pin_command 5 1)"
  check_soon "forward 200: throttle 55" "$(running 55)" pwm_received 0
  check_soon "pin 5 high again" 1 wire 17
  pull 17 pull-up # what the line reads once nothing drives it
  check_nothing_refused
  kill -9 "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null
  stop_sending
  check "after kill -9 nothing holds GPIO17" "" "$(debug_gpio 17)"
  check "after kill -9 the chip lets GPIO17 go to its pull" 1 "$(wire 17)"
  check "after kill -9 the throttle still runs at 55" "$(ns 55)" "$(sysfs_pwm 0 duty_cycle)"
  start_gpio_trace
  "$build/teleopd" --config "$work/teleopd.conf" --neutral 2>"$work/neutral.err"
  check "--neutral exits 0" 0 $?
  # The output's level comes with its direction, in one call: the trace shows the level, then the direction.
  check "--neutral made GPIO17 an output at 0 (the kernel's trace)" "set 0 out" "$(gpio_calls 17)"
  check "--neutral made GPIO16 an output at 0 (the kernel's trace)" "set 0 out" "$(gpio_calls 16)"
  check "--neutral: the throttle at 75" "$(running 75)" "$(pwm_received 0)"
  check "--neutral: the steering at 70" "$(running 70)" "$(pwm_received 1)"
  check "--neutral said nothing on standard error" "" "$(cat "$work/neutral.err")"
  pull 17 pull-down
}

# The status report's volts and amperes: the stub's registers as the kernel's ina2xx driver reads them.
report_values() { # report_values ID: "VOLTS AMPERES" of the next report
  mosquitto_sub -p "$port" -t "dev2app/$1" -C 1 -W 30 | sed -n 's/.*"V:":"\([^"]*\)".*"I:":"\([^"]*\)".*/\1 \2/p'
}
driver_values() { awk -v mv=$bus_millivolts -v ma=$bus_milliamperes 'BEGIN { printf "%.2f %.2f", mv / 1000, ma / 1000 }'; }
report_check() {
  check "the report's volts and amperes are the driver's ($bus_millivolts mV, $bus_milliamperes mA)" \
    "$(driver_values)" "$(report_values "$1")"
}
# The next few reports (about 15 s), until one carries the driver's figures.
report_soon() { # report_soon WHAT ID
  local actual=
  for _ in 1 2 3 4 5; do
    actual=$(report_values "$2")
    [ "$actual" = "$(driver_values)" ] && break
  done
  check "$1" "$(driver_values)" "$actual"
}

# The drivers bound again, the other chip first: the two hwmon numbers swap, and the report follows the INA226.
hwmon_numbers_swap() {
  local id=$1 before=$hwmon
  rebind_power_monitors
  check "the hwmon numbers swapped" "ina219 ina226" "$(cat "$before/name") $(cat "$hwmon/name")"
  report_soon "the report follows the INA226 to $(basename "$hwmon")" $id
  check "the daemon said it in one line" \
    "power monitor: the ina226 ($(basename "$(readlink -f "$hwmon/device")")) is $(basename "$hwmon") now, was $(basename "$before")" \
    "$(grep "power monitor" "$work/daemon.err" | tail -n 1)"
}

switch_board() {
  local id=AB02KERNEL
  echo "kernel gate: switch board"
  start_daemon $id || return
  # Pin commands hold the failsafe off as drives do; a drive would set the switch board's PWM pins itself.
  keep_sending $id "$(pin_command 21 1)" "$(pin_command 27 1)"
  check_soon "pin 21 high: the PWM channel fully on" "period 20000000 duty 20000000 polarity normal enabled" \
    pwm_received 0
  check_soon "pin 27 high: GPIO21 drives 1" 1 wire 21
  stop_sending
  check_soon "the failsafe: pin 21 off" "period 20000000 duty 0 polarity normal enabled" pwm_received 0
  check_soon "the failsafe: GPIO21 back to 0" 0 wire 21
  stop_daemon
  check "stopped: nothing holds GPIO21" "" "$(debug_gpio 21)"
}

boat() {
  local id=AB03KERNEL
  echo "kernel gate: boat"
  start_daemon $id || return
  keep_sending $id "$(drive_command 1 100)"
  check_soon "forward 100: motor A at 550 of 1000" "$(running 550)" pwm_received 0
  check_soon "forward 100: motor B at 550 of 1000" "$(running 550)" pwm_received 1
  check_soon "forward: A forward (GPIO17), A reverse (GPIO27), B forward (GPIO16), B reverse (GPIO20)" \
    "1 0 1 0" eval 'echo $(wire 17) $(wire 27) $(wire 16) $(wire 20)'
  stop_sending
  check_soon "the failsafe: motor A stopped" "$(running 0)" pwm_received 0
  check_soon "the failsafe: motor B stopped" "$(running 0)" pwm_received 1
  check "the failsafe: every direction line low" "0 0 0 0" "$(wire 17) $(wire 27) $(wire 16) $(wire 20)"
  stop_daemon
}

# The core's refusals, which the daemon must never meet: asserted to exist, so that their absence means something.
core_refusals() {
  local channel=/sys/class/pwm/$pwm_chip/pwm0
  if echo 30000000 2>/dev/null >"$channel/duty_cycle"; then fail "the PWM core took a duty above the period"; fi
  if echo 1 2>/dev/null >"/sys/class/pwm/$pwm_chip/pwm3/enable"; then fail "a write before the export worked"; fi
  dmesg | sed -n 's/.*test-pwm: channel [0-9] period \([0-9]*\) duty \([0-9]*\).*/\1 \2/p' |
    awk '$2 > $1 { bad++ } END { exit bad > 0 }' || fail "the chip received a duty above its period"
}

set_up_chips
unit_tests_on_the_kernel
start_broker
line_held_by_another_program
map_of_another_board
car
switch_board
boat
core_refusals
verdict
