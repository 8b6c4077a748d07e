"""What a user would otherwise write: a paho-mqtt subscriber that parses each
command with json.loads and dispatches it through a dict of handlers, each
stamping CLOCK_MONOTONIC where it would set the output.

usage: ref_sub.py HOST PORT TOPIC OUTFILE
Prints "ready" once subscribed; on SIGTERM writes "t_ns identity" lines.
"""
import json
import signal
import socket
import sys
import time

import paho.mqtt.client as mqtt

outputs = []


def drive(body):
    control = body["pwm_ctrl"]
    outputs.append((time.monotonic_ns(), "d%d" % control["val"]))


def pin(body):
    control = body["pin_setctrl"]
    level = 1 if control["val"] else 0
    outputs.append((time.monotonic_ns(), "p%d=%d" % (control["pin"], level)))


HANDLERS = {3: drive, 4: pin}


def on_message(client, userdata, message):
    command = json.loads(message.payload)
    handler = HANDLERS.get(command["head"]["message_type"])
    if handler is not None:
        handler(command["body"])


def on_connect(client, userdata, flags, rc):
    client.subscribe(userdata, 0)


def on_subscribe(client, userdata, mid, granted):
    print("ready", flush=True)


def main():
    host, port, topic, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    client = mqtt.Client(userdata=topic)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    signal.signal(signal.SIGTERM, lambda number, frame: client.disconnect())
    client.connect(host, port, 60)
    # paho leaves Nagle on: a message behind another would wait for the
    # broker's acknowledgement of the first (its subscribe, its pings).
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.loop_forever()
    with open(out_path, "w") as out:
        out.writelines("%d %s\n" % output for output in outputs)


if __name__ == "__main__":
    main()
