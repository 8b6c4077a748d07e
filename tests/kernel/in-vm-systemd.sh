#!/bin/bash
# The kernel gate's package checks, run by a unit of systemd booted as PID 1
# in the VM (see tools/gates/kernel and tests/kernel/init): the Debian package
# installed, its service driving the simulated chip's lines through the
# gpiod backend, kill -9 followed by --neutral and a restart, and a stop that
# leaves the outputs safe. Powers the VM off at the end. From the unit's
# environment: teleopd_deb (the package file).
set -uo pipefail
work=/tmp/gate
port=1884
source "$(dirname "$0")/vm-lib.sh"

main_pid() { systemctl show -p MainPID --value teleopd; }
# Bounded wait (60 s) until the service's journal has the line.
journal_has() {
  for _ in $(seq 300); do
    journalctl -u teleopd -o cat --no-pager | grep -q "$1" && return 0
    sleep 0.2
  done
  return 1
}

service_checks() {
  local id=AB01SYSTEMD first second
  echo "kernel gate: the package under systemd $(systemctl --version | head -n 1 | cut -d' ' -f2)"
  # Where the emulated boot spent its time: each step that came more than 5 s after the one before.
  journalctl -b -o short-monotonic --no-pager | awk '{ t = substr($2, 1) + 0; if (t - last > 5) print "  boot: " $0; last = t }'
  # The manual pages' index would be rebuilt over 9p, emulated: minutes the gate has no use for.
  rm -f /var/lib/man-db/auto-update
  local start=$SECONDS
  DEBIAN_FRONTEND=noninteractive dpkg -i "$teleopd_deb" >"$work/dpkg.log" 2>&1 || {
    fail "dpkg -i"
    cat "$work/dpkg.log"
    return
  }
  echo "  dpkg -i took $((SECONDS - start)) s"
  systemctl stop teleopd
  journalctl --rotate --vacuum-time=1s >/dev/null 2>&1
  write_settings $id /etc/teleopd/teleopd.conf
  systemctl start teleopd
  check "the service is active" active "$(systemctl is-active teleopd)"
  journal_has 'Connected to broker' || fail "the service did not connect"
  sleep 1
  keep_sending $id "$(drive_command 1 100)" "$(pin_command 5 1)"
  check_soon "the service drives: throttle 68" "$(running 68)" pwm_received 0
  check_soon "the service drives: GPIO17 high" 1 wire 17
  check_soon "the kernel shows GPIO17 held by teleopd, out hi" "teleopd out hi" debug_gpio 17
  first=$(main_pid)
  pull 17 pull-up
  start_gpio_trace
  kill -9 "$first"
  stop_sending
  for _ in $(seq 100); do
    second=$(main_pid)
    [ "$second" != 0 ] && [ "$second" != "$first" ] && break
    sleep 0.2
  done
  check "kill -9: restarted with a new process" yes "$([ "$second" != 0 ] && [ "$second" != "$first" ] && echo yes)"
  check "kill -9: --neutral made GPIO17 an output at 0 (the kernel's trace)" "set 0 out" "$(gpio_calls 17 | cut -d' ' -f1-3)"
  check "kill -9: --neutral put the throttle at 75" yes \
    "$(dmesg | grep -q "test-pwm: channel 0 $(running 75)" && echo yes)"
  check "the restarted service is active" active "$(systemctl is-active teleopd)"
  systemctl stop teleopd
  check "systemctl stop: the unit is inactive, not failed" inactive "$(systemctl is-active teleopd)"
  check "systemctl stop: the throttle at 75" "$(running 75)" "$(pwm_received 0)"
  check "systemctl stop: the steering at 70" "$(running 70)" "$(pwm_received 1)"
  check "systemctl stop: nothing holds GPIO17" "" "$(debug_gpio 17)"
  journalctl -u teleopd -o cat --no-pager | grep -i 'board map\|pwm\|GPIO ' | sed 's/^/  journal: /'
}

set_up_chips
start_broker
service_checks
verdict
