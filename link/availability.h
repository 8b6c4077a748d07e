// What the daemon tells the broker about itself besides its reports:
// availability on dev2app/<ID>/availability ("online" on every accepted
// connection and again whenever the broker reports this device "offline"
// while it is connected, "offline" as the connection's will and at a clean
// stop) and the
// device state on dev2app/<ID>/state, both retained at QoS 1, so that an app
// that subscribes at any time learns at once whether the device is there and
// what its outputs do.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

// Builds the topic names from the status topic ("dev2app/<ID>"). On the main
// thread, before the service threads start.
void link_state_topics(const char *status_topic);

// Before each connect: "offline" as the will, which the broker publishes when
// the connection ends without a clean stop (a crash, kill -9, a lost link).
// Under MQTT 5 it holds it back delay_seconds, so that a link that comes back
// at once shows no "offline" at all.
void link_state_set_will(mosquitto *client, bool version_5, int delay_seconds);

// The daemon listens to its own availability: an "offline" published while
// it is connected (an old connection's will arriving late) is answered with
// "online" at once.
const std::string &link_state_availability_topic();
// A message that came on the availability topic; false for any other topic.
bool link_state_heard(mosquitto *client, const mosquitto_message &msg);
// An accepted connection, after subscribing: "online", and the state is due.
void link_state_connected(mosquitto *client);
// The connection ended: nothing more is published until the next one.
void link_state_lost();
// The library's publish callback: the broker has the message with this id.
void link_state_acknowledged(int mid);

// For the failsafe tick: true once after each accepted connection, when the
// state has to be sent whether or not it changed.
bool link_state_take_fresh();
// Publishes the state object; false without a link.
bool link_state_publish_state(mosquitto *client, std::string_view json);

// The stop path: publishes "offline" and, once the broker has it, disconnects
// cleanly; waits at most at_most. Without an answer in time the process ends
// with the link open, and the broker publishes the will instead.
void link_state_offline(mosquitto *client, std::chrono::milliseconds at_most);
