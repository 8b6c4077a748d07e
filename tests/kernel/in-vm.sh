#!/bin/bash
# The kernel gate's checks, run as root inside its VM on Debian's kernel (see
# tools/gates/kernel): the build machine's user space, read-only under a
# tmpfs overlay, with nothing else running. The last line says whether they
# passed. From the kernel command line: teleopd_build (the build folder),
# teleopd_short (true for the short mode).
set -uo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
build=$teleopd_build
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=/tmp/gate
port=1884
failures=0
mkdir -p "$work"

fail() {
  echo "kernel gate: FAIL: $*"
  failures=$((failures + 1))
}
check() { # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "  ok: $1"; else fail "$1: expected '$2', got '$3'"; fi
}
# Polls (20 s at most) until the command prints the expected text.
check_soon() { # check_soon WHAT EXPECTED COMMAND...
  local what=$1 expected=$2 actual=
  shift 2
  for _ in $(seq 100); do
    actual=$("$@" 2>&1)
    [ "$actual" = "$expected" ] && break
    sleep 0.2
  done
  check "$what" "$expected" "$actual"
}

# ---- The kernel's drivers ------------------------------------------------------------------

set_up_kernel() {
  mount -t configfs none /sys/kernel/config 2>/dev/null
  mount -t debugfs none /sys/kernel/debug 2>/dev/null
  ip link set lo up
  modprobe gpio-sim-irq && modprobe test-pwm && modprobe ina2xx && modprobe i2c-stub chip_addr=0x40 &&
    modprobe i2c-dev 2>/dev/null
  return 0
}

# A gpio-sim chip laid out like the Raspberry Pi 4's: 58 lines named GPIO0-GPIO57.
gpio_chip=
gpio_device=
make_gpio_chip() {
  local dir=/sys/kernel/config/gpio-sim/board line
  mkdir -p "$dir/bank0"
  echo 58 >"$dir/bank0/num_lines"
  for line in $(seq 0 57); do
    mkdir "$dir/bank0/line$line"
    echo "GPIO$line" >"$dir/bank0/line$line/name"
  done
  echo 1 >"$dir/live"
  gpio_chip=$(cat "$dir/bank0/chip_name")
  gpio_device=$(cat "$dir/dev_name")
  gpio_base=$(sed -n "s/^$gpio_chip: GPIOs \([0-9]*\)-.*/\1/p" /sys/kernel/debug/gpio)
}
wire() { cat "/sys/devices/platform/$gpio_device/$gpio_chip/sim_gpio$1/value"; }
pull() { echo "$2" >"/sys/devices/platform/$gpio_device/$gpio_chip/sim_gpio$1/pull"; }
# The line's number in the kernel's global numbering, which its trace events use.
gpio_number() { sed -n "s/^ *gpio-\([0-9]*\) *(GPIO$1 *|.*/\1/p" /sys/kernel/debug/gpio; }
gpio_base=
# The kernel's trace of GPIO calls: every direction and level a driver was asked for.
trace=/sys/kernel/debug/tracing
start_gpio_trace() {
  echo >"$trace/trace"
  echo 1 >"$trace/events/gpio/enable"
}
# What the trace says was asked of the line (LINE on this chip): "out 0", "set 1", ... one per call.
gpio_calls() { sed -n "s/.* gpio_\(direction\|value\): $((gpio_base + $1)) \(.*\)/\2/p" "$trace/trace" | sed 's/ (0)$//' | tr '\n' ' ' | sed 's/ $//'; }
# How the kernel's own GPIO report shows the line ("out hi", "in lo", ...).
debug_gpio() { sed -n "s/^ *gpio-[0-9]* *(GPIO$1 *|\([^ )]*\) *) *\([a-z]* [a-z]*\).*/\1 \2/p" /sys/kernel/debug/gpio; }

# The INA226 at 0x40 of the stub bus, under the kernel's ina2xx driver. SMBus
# words go out low byte first; the chip's registers are high byte first.
hwmon=
make_power_monitor() {
  local bus
  bus=$(basename "$(dirname "$(grep -l 'SMBus stub' /sys/bus/i2c/devices/i2c-*/name)")")
  echo ina226 0x40 >"/sys/bus/i2c/devices/$bus/new_device"
  for hw in /sys/class/hwmon/hwmon*; do [ "$(cat "$hw/name")" = ina226 ] && hwmon=$hw; done
  echo 100000 >"$hwmon/shunt_resistor"
  i2cset -f -y "${bus#i2c-}" 0x40 0x02 0x8025 w # bus voltage 9600 x 1.25 mV
  i2cset -f -y "${bus#i2c-}" 0x40 0x04 0xe803 w # current register 1000
}

pwm_chip=
find_pwm_chip() {
  for chip in /sys/class/pwm/pwmchip*; do
    [ "$(basename "$(readlink -f "$chip/device")")" = test-pwm ] && pwm_chip=$(basename "$chip")
  done
}
# The last state the test PWM chip received for the channel: "period P duty D polarity X enabled".
pwm_received() { dmesg | sed -n "s/.*test-pwm: channel $1 \(.*\)/\1/p" | tail -n 1; }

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
start_broker() {
  mosquitto -p "$port" >"$work/broker.log" 2>&1 &
  for _ in $(seq 50); do mosquitto_sub -p "$port" -t probe -W 1 -C 1 >/dev/null 2>&1 && return; [ $? -eq 27 ] && return; sleep 0.1; done
}
write_settings() { # write_settings ID
  echo "$1" >"$work/id"
  {
    printf '[broker]\nhost = 127.0.0.1\nport = %s\n' "$port"
    printf '[device]\nidentity_file = %s\n' "$work/id"
    printf '[gpio]\nbackend = gpiod\n[power]\nsource = hwmon\n'
    sed -e "s/gpiochip0/$gpio_chip/" -e "s/pwmchip0/$pwm_chip/" "$source_dir/packaging/boards/raspberry-pi-4.conf"
  } >"$work/teleopd.conf"
}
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
  # The core refuses a duty above the period and any write before the export; the daemon says each failure.
  local faults
  faults=$(grep -i 'pwm\|GPIO\|board map' "$work/daemon.err")
  check "no GPIO or PWM write refused" "" "$faults"
}
send() { mosquitto_pub -p "$port" -t "app2dev/$1" -m "$2"; }
# Resends the message every 150 ms, well within the failsafe's 400 ms, until stop_sending.
sender=
keep_sending() {
  (while :; do send "$1" "$2"; sleep 0.15; done) &
  sender=$!
}
stop_sending() {
  kill "$sender"
  wait "$sender" 2>/dev/null
}
drive_command() { echo "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"mode\":$1,\"type\":0,\"val\":$2},\"pin_setctrl\":{}}}"; }
drive() { send "$1" "$(drive_command "$2" "$3")"; }
set_pin() { send "$1" "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":$2,\"val\":$3}}}"; }
sysfs_pwm() { cat "/sys/class/pwm/$pwm_chip/pwm$1/$2"; }

# 50 Hz from the divider 480, range 1000 and the 24 MHz clock: 20 ms; one count is 20 us.
ns() { echo $(($1 * 20000)); }
running() { echo "period 20000000 duty $(ns "$1") polarity normal enabled"; }

car() {
  local id=AB01KERNEL
  echo "kernel gate: car"
  start_daemon $id || return
  check "the throttle's first state, neutral 75" "$(running 75)" "$(pwm_received 0)"
  check "the steering's first state, centre 70" "$(running 70)" "$(pwm_received 1)"
  keep_sending $id "$(drive_command 1 100)"
  check_soon "forward 100: throttle 68 as the chip received it" "$(running 68)" pwm_received 0
  check "sysfs shows the same duty" "$(ns 68)" "$(sysfs_pwm 0 duty_cycle)"
  set_pin $id 5 1
  check_soon "pin 5 high: GPIO17 drives 1" 1 wire 17
  check "the kernel shows GPIO17 held by teleopd, out hi" "teleopd out hi" "$(debug_gpio 17)"
  stop_sending
  keep_sending $id "$(drive_command 3 100)"
  check_soon "left 100: steering 105" "$(running 105)" pwm_received 1
  stop_sending
  check_soon "the failsafe: pin 5 back to 0" 0 wire 17
  check_soon "the failsafe: throttle back to 75" "$(running 75)" pwm_received 0
  check_soon "the failsafe: steering back to 70" "$(running 70)" pwm_received 1
  report_check $id
  # A crash while driving: the service manager's --neutral puts the outputs back.
  keep_sending $id "$(drive_command 1 200)"
  check_soon "forward 200: throttle 55" "$(running 55)" pwm_received 0
  set_pin $id 5 1
  check_soon "pin 5 high again" 1 wire 17
  pull 17 pull-up # what the line reads once nothing drives it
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

# The status report's volts and amperes, as the kernel's ina2xx driver reads them.
report_check() {
  local id=$1 report volts amperes
  volts=$(awk '{ printf "%.2f", $1 / 1000 }' "$hwmon/in1_input")
  amperes=$(awk '{ printf "%.2f", $1 / 1000 }' "$hwmon/curr1_input")
  report=$(mosquitto_sub -p "$port" -t "dev2app/$id" -C 1 -W 30)
  check "the report's volts are the driver's (in1_input $(cat "$hwmon/in1_input") mV)" "$volts" \
    "$(echo "$report" | sed -n 's/.*"V:":"\([^"]*\)".*/\1/p')"
  check "the report's amperes are the driver's (curr1_input $(cat "$hwmon/curr1_input") mA)" "$amperes" \
    "$(echo "$report" | sed -n 's/.*"I:":"\([^"]*\)".*/\1/p')"
}

switch_board() {
  local id=AB02KERNEL
  echo "kernel gate: switch board"
  start_daemon $id || return
  keep_sending $id "$(drive_command 1 100)"
  set_pin $id 21 1
  set_pin $id 27 1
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

echo "kernel gate: Linux $(uname -r), $(nproc) CPU(s)"
set_up_kernel || fail "the test drivers did not load"
unit_tests_on_the_kernel
make_gpio_chip
find_pwm_chip
make_power_monitor
[ -n "$gpio_chip" ] && [ -n "$pwm_chip" ] && [ -n "$hwmon" ] || fail "chips: GPIO '$gpio_chip', PWM '$pwm_chip', hwmon '$hwmon'"
echo "kernel gate: $gpio_chip ($gpio_device), $pwm_chip, $(basename "$hwmon") $(cat "$hwmon/name")"
start_broker
car
switch_board
boat
core_refusals
if [ "$failures" -eq 0 ]; then echo "kernel gate: passed"; else echo "kernel gate: $failures failure(s)"; fi
