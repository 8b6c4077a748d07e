# What the kernel gate's scripts in the VM share (sourced): checks, the
# kernel's test drivers and what they show, the broker and command messages.
# Set before sourcing: work (a folder for the run), port (the broker's).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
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
  modprobe gpio-sim-irq && modprobe test-pwm && modprobe ina2xx && modprobe i2c-stub chip_addr=0x40,0x41 &&
    modprobe i2c-dev
}

# A gpio-sim chip laid out like the Raspberry Pi 4's: 58 lines named GPIO0-GPIO57, with its label.
gpio_chip=
gpio_device=
make_gpio_chip() {
  local dir=/sys/kernel/config/gpio-sim/board line
  mkdir -p "$dir/bank0"
  echo 58 >"$dir/bank0/num_lines"
  echo pinctrl-bcm2711 >"$dir/bank0/label"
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
# words go out low byte first; the chip's registers are high byte first. The
# registers are read back and the driver's figures checked against them, so
# that a bus the writes never reached cannot pass as 0 V against 0 V.
hwmon=
bus_millivolts=12000 # 9600 x 1.25 mV
bus_milliamperes=500 # 20000 x the 0.025 mA that the shunt's 0.1 ohm and the driver's calibration give
power_bus=
make_power_monitor() {
  power_bus=$(basename "$(dirname "$(grep -l 'SMBus stub' /sys/bus/i2c/devices/i2c-*/name)")")
  power_bus=${power_bus#i2c-}
  echo ina226 0x40 >"/sys/bus/i2c/devices/i2c-$power_bus/new_device"
  # Another chip of the driver's beside it, whose hwmon number comes next.
  echo ina219 0x41 >"/sys/bus/i2c/devices/i2c-$power_bus/new_device"
  find_power_monitor
  set_register 0x02 0x8025
  set_register 0x04 0x204e
  check "the driver reads the bus voltage from the stub" $bus_millivolts "$(cat "$hwmon/in1_input")"
  check "the driver reads the current from the stub" $bus_milliamperes "$(cat "$hwmon/curr1_input")"
}
find_power_monitor() {
  for hw in /sys/class/hwmon/hwmon*; do [ "$(cat "$hw/name")" = ina226 ] && hwmon=$hw; done
  echo 100000 >"$hwmon/shunt_resistor"
}
# Unbinds both chips and binds the other one first, which takes the lower hwmon number.
rebind_power_monitors() {
  local driver=/sys/bus/i2c/drivers/ina2xx
  echo "$power_bus-0040" >"$driver/unbind"
  echo "$power_bus-0041" >"$driver/unbind"
  echo "$power_bus-0041" >"$driver/bind"
  echo "$power_bus-0040" >"$driver/bind"
  find_power_monitor
}
set_register() { # set_register REGISTER WORD
  i2cset -f -y "$power_bus" 0x40 "$1" "$2" w
  check "the stub's register $1 holds $2" "$2" "$(i2cget -f -y "$power_bus" 0x40 "$1" w)"
}

pwm_chip=
find_pwm_chip() {
  for chip in /sys/class/pwm/pwmchip*; do
    [ "$(basename "$(readlink -f "$chip/device")")" = test-pwm ] && pwm_chip=$(basename "$chip")
  done
}
# The last state the test PWM chip received for the channel: "period P duty D polarity X enabled".
pwm_received() { dmesg | sed -n "s/.*test-pwm: channel $1 \(.*\)/\1/p" | tail -n 1; }

# The drivers loaded and their chips made; says which they are.
set_up_chips() {
  echo "kernel gate: Linux $(uname -r) on $(uname -m), $(nproc) CPU(s)"
  set_up_kernel || fail "the test drivers did not load"
  make_gpio_chip
  find_pwm_chip
  make_power_monitor
  [ -n "$gpio_chip" ] && [ -n "$pwm_chip" ] && [ -n "$hwmon" ] ||
    fail "chips: GPIO '$gpio_chip', PWM '$pwm_chip', hwmon '$hwmon'"
  echo "kernel gate: $gpio_chip ($gpio_device), $pwm_chip, $(basename "$hwmon") $(cat "$hwmon/name")"
}

# ---- The broker and command messages -------------------------------------------------------

start_broker() {
  mosquitto -p "$port" >"$work/broker.log" 2>&1 &
  for _ in $(seq 50); do mosquitto_sub -p "$port" -t probe -W 1 -C 1 >/dev/null 2>&1 && return; [ $? -eq 27 ] && return; sleep 0.1; done
}
write_settings() { # write_settings ID [FILE]
  echo "$1" >"$work/id"
  {
    printf '[broker]\nhost = 127.0.0.1\nport = %s\n' "$port"
    printf '[device]\nidentity_file = %s\n' "$work/id"
    printf '[gpio]\nbackend = gpiod\n[power]\nsource = hwmon\n'
    sed -e "s/gpiochip0/$gpio_chip/" -e "s/pwmchip0/$pwm_chip/" -e "s/= fe20c000\.pwm$/= test-pwm/" \
      "$source_dir/packaging/boards/raspberry-pi-4.conf"
  } >"${2:-$work/teleopd.conf}"
}
# Resends the messages every 100 ms, well within the failsafe's 400 ms, over
# one connection, until stop_sending. A command is never sent only once: on
# the emulated VM the daemon's subscription can still be on its way a second
# after it connected.
sender=
keep_sending() { # keep_sending ID MESSAGE...
  local id=$1
  shift
  (while printf '%s\n' "$@" 2>/dev/null; do sleep 0.1; done) | mosquitto_pub -p "$port" -t "app2dev/$id" -l &
  sender=$!
}
stop_sending() {
  kill "$sender"
  wait "$sender" 2>/dev/null
}
drive_command() { echo "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"mode\":$1,\"type\":0,\"val\":$2},\"pin_setctrl\":{}}}"; }
pin_command() { echo "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":$1,\"val\":$2}}}"; }
sysfs_pwm() { cat "/sys/class/pwm/$pwm_chip/pwm$1/$2"; }

# 50 Hz from the divider 480, range 1000 and the 24 MHz clock: 20 ms; one count is 20 us.
ns() { echo $(($1 * 20000)); }
running() { echo "period 20000000 duty $(ns "$1") polarity normal enabled"; }


# Ends the run: the verdict on the last line, which the gate reads.
verdict() {
  if [ "$failures" -eq 0 ]; then echo "kernel gate: passed"; else echo "kernel gate: $failures failure(s)"; fi
}
