// The connection to the broker: one MQTT client, made once, connected to the
// brokers of the list in turn at the retry pace, over TLS and with
// credentials when the settings ask for them. Its network loop runs on the
// connection thread; every function here but init and version_5 is called
// from there.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <string>

#include "link/command_age.h"
#include "link/command_message.h"
#include "recorder/recorder.h"

namespace broker_link {

// The library's callbacks, which the daemon's fixed entry points provide.
struct Callbacks {
  void (*on_connect)(struct mosquitto *, void *, int);
  void (*on_message)(struct mosquitto *, void *, const struct mosquitto_message *);
  void (*on_publish)(struct mosquitto *, void *, int);
};

struct Setup {
  std::string device_id;                   // the client id is made from it
  std::string command_topic;               // app2dev/<ID>
  std::string record_topic;                // where the app asks for the flight record; empty: nowhere
  recorder::Recorder *recorder = nullptr;  // where the link's events are recorded; null: nowhere
  const std::atomic<bool> *stopping;       // set once the stop path runs
  Callbacks callbacks;
  void *context = nullptr;  // what the callbacks get as their user data
};

// Made once, before the connection thread's first attempt.
void configure(Setup setup);

// The client id: the same at every connection of this device, so that a
// new connection takes over the old one at the broker (and its will) at once.
std::string client_id(const std::string &device_id);

// The client, or nullptr when the library cannot make one.
struct mosquitto *make_client();

// One connect request to the current broker, after waiting for the pace.
// A refused request says why in one line and moves on to the next broker.
// Returns the library's result.
int connect(struct mosquitto *client);

// Runs the network loop until the connection ends, says why and waits for
// the next attempt. After a failed connect request it only waits.
void run(struct mosquitto *client, int connect_result);

void destroy(struct mosquitto *client);

// The broker's answer to the connect request (result 0: accepted).
void answered(struct mosquitto *client, int result);

// The broker acknowledged the publish with this id.
void published(struct mosquitto *client, int mid);

// After a command has been acted on: asks the kernel to acknowledge at once.
void acknowledge_promptly(struct mosquitto *client);

// A message on one of the link's own topics (its availability, its echo),
// handled here; false for a command.
bool own_message(struct mosquitto *client, const struct mosquitto_message &msg);

// Whether a command that has just arrived is fresh enough to act on, and if
// not, why (see command_age.h); a run of dropped ones is said once it has ended.
command_age::Verdict command_verdict(struct mosquitto *client, const command_message::Envelope &command);
// The last judged command's age over its sender's quickest, in ms; negative when unstamped.
double command_age_ms();

// Whether another board is using this device ID: from the moment the clash
// is said until a connection has lasted a minute. While it lasts the board
// refuses drive and pin commands (the two would drive in turns). Any thread may ask.
bool clash_active();

// Whether the link speaks MQTT 5 (the settings may ask for 3.1.1).
bool version_5();

}  // namespace broker_link
