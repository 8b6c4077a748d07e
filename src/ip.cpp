// PLACEHOLDER: replaced by the address lookup.
#include "ip.h"

char ip_address[16] = "";

int ipaddr() { return 0; }
