// PLACEHOLDER: replaced by the broker connection, command messages and status report.
#include "mqtt.h"

std::atomic<struct mosquitto *> mosq{nullptr};
int rc = 0;
unsigned char gvalt[4] = {0, 0, 0, 0};
unsigned char modeTemp, typeTemp, valTemp, pinTemp;
int gmessage_type = 10086;
int message = 0;
char *glat = nullptr, *glon = nullptr;

int mqtt_init() { return -1; }
void mqtt_create(struct mosquitto *) {}
void mqtt_cycle(struct mosquitto *) {}
void mqtt_clean(struct mosquitto *) {}
void on_connect(struct mosquitto *, void *, int) {}
void on_message(struct mosquitto *, void *, const struct mosquitto_message *) {}
void message_3(cJSON *, cJSON *) {}
void message_4(cJSON *, cJSON *) {}
void mqtt_wirte() {}
