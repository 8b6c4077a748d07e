/* The app's side of the benchmark: publishes commands at a steady pace and
 * notes each one's CLOCK_MONOTONIC send time and identity.
 *
 * usage: bench_pub HOST PORT TOPIC RATE COUNT OUTFILE [commands|inert]
 *
 * "commands" (the default) cycles through 26 commands that each leave a
 * distinct output behind: pin commands over 12 pins that are neither the
 * power monitor's bus, the PWM pins nor the outputs the failsafe resets (so
 * a failsafe tick can never pass for a command), first high then low, and
 * two drive commands with distinct throttle duties. Within one cycle every
 * output is unique, so a lost or reordered command shows in what the
 * subscriber saw. "inert" sends a message type that is parsed and printed but
 * drives nothing, so the failsafe keeps ticking visibly under the load.
 *
 * OUTFILE gets one "t_ns identity" line per message, identities as
 * "p<pin>=<level>", "d<value>" or "n". */
#include <errno.h>
#include <mosquitto.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kCycle = 26, kSpinNs = 200000 };

static const int kPins[12] = {3, 4, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19};
static const int kDriveValues[2] = {150, 200};

struct sent {
  int64_t t_ns;
  char identity[12];
};

static int64_t monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Sleeps to just short of the deadline, then spins: a sleep alone wakes
 * tens of microseconds late, a spin alone would load a core at 50/s. */
static void wait_until(int64_t deadline) {
  int64_t left = deadline - monotonic_ns();
  if (left > kSpinNs) {
    int64_t wake = deadline - kSpinNs;
    struct timespec at = {(time_t)(wake / 1000000000), (long)(wake % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
    }
  }
  while (monotonic_ns() < deadline) {
  }
}

static int command(long index, int inert, char *payload, size_t size, char *identity) {
  if (inert) {
    strcpy(identity, "n");
    return snprintf(payload, size,
                    "{\"head\":{\"message_type\":9},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{}}}");
  }
  int place = (int)(index % kCycle);
  if (place == 12 || place == 25) {
    int value = kDriveValues[place == 25];
    snprintf(identity, 12, "d%d", value);
    return snprintf(
        payload, size,
        "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"mode\":1,\"type\":0,\"val\":%d},"
        "\"pin_setctrl\":{}}}",
        value);
  }
  int pin = kPins[place < 12 ? place : place - 13];
  int level = place < 12 ? 1 : 0;
  snprintf(identity, 12, "p%d=%d", pin, level);
  return snprintf(
      payload, size,
      "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":%d,\"val\":%d}}}",
      pin, level);
}

static int connected = -1;

static void on_connect(struct mosquitto *client, void *context, int result) {
  (void)client;
  (void)context;
  connected = result;
}

/* Runs the network loop until the broker has answered the connect. */
static int wait_for_connack(struct mosquitto *client) {
  int64_t give_up = monotonic_ns() + 5000000000LL;
  while (connected < 0 && monotonic_ns() < give_up) {
    if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS) return 0;
  }
  return connected == 0;
}

/* Whatever the socket did not take at once goes out before the disconnect. */
static void drain(struct mosquitto *client) {
  int64_t give_up = monotonic_ns() + 5000000000LL;
  while (mosquitto_want_write(client) && monotonic_ns() < give_up) mosquitto_loop(client, 10, 1);
}

int main(int argc, char **argv) {
  if (argc != 7 && argc != 8) {
    fprintf(stderr, "usage: %s HOST PORT TOPIC RATE COUNT OUTFILE [commands|inert]\n", argv[0]);
    return 64;
  }
  const double rate = atof(argv[4]);
  const long count = atol(argv[5]);
  const int inert = argc == 8 && strcmp(argv[7], "inert") == 0;
  if (rate <= 0 || count <= 0) {
    fprintf(stderr, "publisher: rate and count must be positive\n");
    return 64;
  }
  struct sent *log = calloc((size_t)count, sizeof *log);
  if (log == NULL) return 1;

  mosquitto_lib_init();
  struct mosquitto *client = mosquitto_new(NULL, true, NULL);
  if (client == NULL) return 1;
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client, on_connect);
  if (mosquitto_connect(client, argv[1], atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS ||
      !wait_for_connack(client)) {
    fprintf(stderr, "publisher: cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }

  const double period_ns = 1e9 / rate;
  const int64_t start = monotonic_ns() + 1000000;
  int64_t next_service = start;
  char payload[200];
  for (long i = 0; i < count; ++i) {
    int length = command(i, inert, payload, sizeof payload, log[i].identity);
    wait_until(start + (int64_t)(period_ns * (double)i));
    log[i].t_ns = monotonic_ns();
    int result = mosquitto_publish(client, NULL, argv[3], length, payload, 0, false);
    if (result != MOSQ_ERR_SUCCESS) {
      fprintf(stderr, "publisher: publish failed: %s\n", mosquitto_strerror(result));
      return 1;
    }
    /* Writes go straight to the socket; the loop only runs for what it could not take, and for keep-alive. */
    if (mosquitto_want_write(client) || log[i].t_ns >= next_service) {
      mosquitto_loop(client, 0, 1);
      next_service = log[i].t_ns + 100000000;
    }
  }
  const int64_t last = log[count - 1].t_ns;
  drain(client);
  mosquitto_disconnect(client);

  FILE *out = fopen(argv[6], "w");
  if (out == NULL) {
    perror(argv[6]);
    return 1;
  }
  for (long i = 0; i < count; ++i) fprintf(out, "%lld %s\n", (long long)log[i].t_ns, log[i].identity);
  if (fclose(out) != 0) return 1;
  double seconds = count > 1 ? (double)(last - log[0].t_ns) / 1e9 : 0.0;
  printf("sent %ld in %.3f s (%.0f/s)\n", count, seconds, seconds > 0 ? (double)(count - 1) / seconds : 0.0);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}
