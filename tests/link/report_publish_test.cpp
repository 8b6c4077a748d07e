// Status reports on a link that died but is not yet found so: the library
// keeps every acknowledged publish it is given for the next connection.
#include "link/report_publish.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/broker.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_accepted{false};

struct mosquitto *connected_client(int port) {
  struct mosquitto *client = mosquitto_new("report-publish-test", true, nullptr);
  if (client == nullptr) return nullptr;
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(client, [](struct mosquitto *, void *, int result) {
    if (result == 0) g_accepted = true;
  });
  if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client);
    return nullptr;
  }
  for (int i = 0; i < 1000 && !g_accepted; ++i) std::this_thread::sleep_for(10ms);
  return client;
}

TEST(ReportPublish, NoneIsHandedOnWhileAnEarlierOneWaitsOverdueForItsAnswer) {
  mosquitto_lib_init();
  testsupport::Broker broker;
  struct mosquitto *client = connected_client(broker.port());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(g_accepted) << "no answer to the connection within 10 s";
  // A broker that hangs with the connection open: nothing is answered.
  broker.signal(SIGSTOP);
  report_publish::connection_up(true);
  EXPECT_TRUE(report_publish::publish(client, "dev2app/AB01X", "{}", true));
  EXPECT_TRUE(report_publish::publish(client, "AB01X", "{}", true))
      << "an answer a moment late is not overdue";
  std::this_thread::sleep_for(2100ms);
  EXPECT_FALSE(report_publish::publish(client, "dev2app/AB01X", "{}", true));
  // A new connection: what the last one left unanswered holds nothing back.
  report_publish::connection_up(true);
  EXPECT_TRUE(report_publish::publish(client, "dev2app/AB01X", "{}", true));
  report_publish::connection_up(false);
  EXPECT_FALSE(report_publish::publish(client, "dev2app/AB01X", "{}", true)) << "none while the link is down";
  // Resumed, the broker lets the client end as it should: a loop thread
  // cancelled while it waits would leave the library's locks held.
  broker.signal(SIGCONT);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

}  // namespace
