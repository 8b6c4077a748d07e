/* The floor under any device driven over MQTT: a plain subscriber that parses
 * each command with the daemon's JSON library, finds what it would set (the
 * pin and its level, or the drive's value), stamps CLOCK_MONOTONIC there,
 * and keeps stamp and payload in memory until it is told to stop (SIGTERM),
 * so that writing them out costs the measured messages nothing.
 *
 * usage: bench_ref_sub HOST PORT TOPIC OUTFILE
 * Prints "ready" once subscribed; on SIGTERM writes "t_ns payload" lines. */
#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kPayloadBytes = 120 };

struct arrival {
  int64_t t_ns;
  int length;
  char payload[kPayloadBytes];
};

static struct arrival *arrivals;
static size_t arrival_count;
static size_t arrival_capacity;
static const char *topic;

static int64_t monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Grown ahead of need in large steps, so a burst rarely meets a realloc. */
static int make_room(void) {
  if (arrival_count < arrival_capacity) return 1;
  size_t capacity = arrival_capacity == 0 ? 65536 : arrival_capacity * 2;
  struct arrival *grown = realloc(arrivals, capacity * sizeof *grown);
  if (grown == NULL) return 0;
  arrivals = grown;
  arrival_capacity = capacity;
  return 1;
}

static int number_in(const cJSON *object, const char *name) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsNumber(item) ? item->valueint : -1;
}

/* What a device reads of a command before it sets an output; the sum only
 * keeps the reads from being optimised away. */
static int parse_command(const struct mosquitto_message *message) {
  const char *end = NULL;
  cJSON *tree = cJSON_ParseWithLengthOpts(message->payload, (size_t)message->payloadlen, &end, 0);
  if (tree == NULL) return -1;
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(tree, "body");
  int found = number_in(cJSON_GetObjectItemCaseSensitive(tree, "head"), "message_type");
  if (found == 4) {
    const cJSON *pin = cJSON_GetObjectItemCaseSensitive(body, "pin_setctrl");
    found += number_in(pin, "pin") + number_in(pin, "val");
  } else if (found == 3) {
    found += number_in(cJSON_GetObjectItemCaseSensitive(body, "pwm_ctrl"), "val");
  }
  cJSON_Delete(tree);
  return found;
}

static volatile int parsed;

static void on_message(struct mosquitto *client, void *context, const struct mosquitto_message *message) {
  (void)client;
  (void)context;
  parsed = parse_command(message);
  int64_t now = monotonic_ns();
  if (!make_room()) return;
  struct arrival *slot = &arrivals[arrival_count++];
  slot->t_ns = now;
  slot->length = message->payloadlen < kPayloadBytes ? message->payloadlen : kPayloadBytes;
  memcpy(slot->payload, message->payload, (size_t)slot->length);
}

static void on_connect(struct mosquitto *client, void *context, int result) {
  (void)context;
  if (result != 0) {
    fprintf(stderr, "reference subscriber: broker refused the connection (%d)\n", result);
    return;
  }
  mosquitto_subscribe(client, NULL, topic, 0);
}

static void on_subscribe(struct mosquitto *client, void *context, int mid, int count, const int *granted) {
  (void)client;
  (void)context;
  (void)mid;
  (void)count;
  (void)granted;
  printf("ready\n");
  fflush(stdout);
}

static int write_arrivals(const char *path) {
  FILE *out = fopen(path, "w");
  if (out == NULL) {
    perror(path);
    return 0;
  }
  for (size_t i = 0; i < arrival_count; ++i) {
    fprintf(out, "%lld %.*s\n", (long long)arrivals[i].t_ns, arrivals[i].length, arrivals[i].payload);
  }
  return fclose(out) == 0;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s HOST PORT TOPIC OUTFILE\n", argv[0]);
    return 64;
  }
  topic = argv[3];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  /* Blocked before the network thread starts, so only sigwait below takes them. */
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  mosquitto_lib_init();
  struct mosquitto *client = mosquitto_new(NULL, true, NULL);
  if (client == NULL || !make_room()) {
    fprintf(stderr, "reference subscriber: out of memory\n");
    return 1;
  }
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_subscribe_callback_set(client, on_subscribe);
  mosquitto_message_callback_set(client, on_message);
  if (mosquitto_connect(client, argv[1], atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "reference subscriber: cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  int written = write_arrivals(argv[4]);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return written ? 0 : 1;
}
