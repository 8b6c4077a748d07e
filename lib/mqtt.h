// The broker connection, the command messages and the status report.
#pragma once

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <atomic>

#include "triple/command_triple.h"

namespace runtime {
struct DaemonParts;
}

extern std::atomic<struct mosquitto *> mosq;
extern int rc;

extern CommandTriple gvalt;  // unsigned char[4]
extern unsigned char modeTemp, typeTemp, valTemp, pinTemp;
extern int gmessage_type;
extern int message;
extern char *glat, *glon;

// Hands the link the daemon's parts before mqtt_init makes the client: the
// command callbacks find them in the client's user data, and a stopping
// controller keeps the link from connecting.
void mqtt_attach(runtime::DaemonParts &parts);
int mqtt_init();
void mqtt_create(struct mosquitto *client);
void mqtt_cycle(struct mosquitto *client);
void mqtt_clean(struct mosquitto *client);
void on_connect(struct mosquitto *client, void *obj, int result);
void on_publish(struct mosquitto *client, void *obj, int mid);
void on_message(struct mosquitto *client, void *obj, const struct mosquitto_message *msg);
void message_3(cJSON *body, cJSON *pwm_ctrl);
void message_4(cJSON *body, cJSON *pin_setctrl);
void mqtt_wirte();
