// The daemon on the simulated board reports what the power monitor measures.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;

struct Measurements {
  std::string volts;
  std::string amperes;
};

std::optional<Measurements> measurements_of(const std::string &report) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(report.c_str()), cJSON_Delete);
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
  const cJSON *volts = cJSON_GetObjectItemCaseSensitive(body, "V:");
  const cJSON *amperes = cJSON_GetObjectItemCaseSensitive(body, "I:");
  if (!cJSON_IsString(volts) || !cJSON_IsString(amperes)) return std::nullopt;
  return Measurements{volts->valuestring, amperes->valuestring};
}

class PowerReport : public testing::Test {
 protected:
  // The first status report of a daemon run with these [sim] settings. It
  // comes about 40 s after start: identification waits 20 s, the report
  // thread another 15 s, then the address lookup and a 3 s pause.
  std::optional<Measurements> first_report(const std::string &sim_settings) {
    const std::string id = "AB02PWR";
    sandbox_.write_identity(id + "\n");
    sandbox_.write_settings(broker_.port(), sim_settings);
    testsupport::MqttPeer app(broker_.port());
    app.subscribe(testsupport::status_topic(id));
    testsupport::Daemon daemon(sandbox_);
    const std::optional<std::string> report = app.wait_message(testsupport::status_topic(id), 90s);
    errors_ = daemon.err();
    if (!report) {
      ADD_FAILURE() << "no status report\n" << daemon.out() << daemon.err();
      return std::nullopt;
    }
    return measurements_of(*report);
  }

  testsupport::Broker broker_;
  testsupport::Sandbox sandbox_;
  std::string errors_;  // the daemon's standard error up to its first report
};

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(PowerReport, CarriesTheSimulatedSupplyWithTwoDecimals) {
  const auto measured = first_report("bus_voltage = 11.5\ncurrent = 0.75\n");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->volts, "11.50");
  EXPECT_EQ(measured->amperes, "0.75");
  EXPECT_EQ(count_of(errors_, "INA226"), 0U) << errors_;
}

// An absent chip leaves the data line high: every reading is -1 count. The
// start says so once, and the set-up tried again before the report is silent.
TEST_F(PowerReport, CarriesMinusOneCountWithoutTheChip) {
  const auto measured = first_report("ina226 = absent\n");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->volts, "-0.00");
  EXPECT_EQ(measured->amperes, "-0.00");
  EXPECT_EQ(count_of(errors_, "INA226 does not answer at I2C address 0x40"), 1U) << errors_;
  EXPECT_EQ(count_of(errors_, "INA226"), 1U) << errors_;
}

}  // namespace
