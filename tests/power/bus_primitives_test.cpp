// The bus primitives and register transactions, read back from the board's call record.
#include <functional>
#include <string>
#include <vector>

#include "tests/power/bus_fixture.h"

namespace power_test {
namespace {

// One clocked bit as the master writes it: level, settle, clock pulse, settle.
std::string written_bit(int level) {
  return "S" + std::to_string(level) + " w C1 w C0 w ";
}

std::string written_bits(std::uint8_t byte) {
  std::string out;
  for (int bit = 7; bit >= 0; --bit) out += written_bit((byte >> bit) & 1);
  return out;
}

std::string read_bits() {
  std::string out = "I ";
  for (int bit = 0; bit < 8; ++bit) out += "C1 w r C0 w ";
  return out;
}

struct Primitive {
  const char *name;
  std::function<void()> run;
  std::string calls;
  int sda_level_after;
  int scl_level_after;
};

using BusPrimitives = IdleBus;

TEST_F(BusPrimitives, MakeTheExactPinCallsAndLeaveTheBusInShape) {
  const std::vector<Primitive> primitives = {
      {"start", [] { i2c_start(sda_pin, scl_pin); }, "S1 C1 w S0 w C0 w", 0, 0},
      {"stop", [] { i2c_stop(sda_pin, scl_pin); }, "S0 C0 w C1 w S1 w", 1, 1},
      // The ninth clock runs with SDA as input, samples the acknowledge while SCL is high and leaves the
      // level of bit 0 on the line.
      {"write 0x80", [] { i2c_write_byte(sda_pin, scl_pin, 0x80); }, written_bits(0x80) + "I C1 w r C0 O", 0,
       0},
      {"write 0x81", [] { i2c_write_byte(sda_pin, scl_pin, 0x81); }, written_bits(0x81) + "I C1 w r C0 O", 1,
       0},
      // Each bit is sampled once, one wait after SCL rose; the acknowledge level is held through the ninth
      // clock.
      {"read, ack", [] { i2c_read_byte(sda_pin, scl_pin, true); }, read_bits() + "O S0 C1 w C0", 0, 0},
      {"read, no ack", [] { i2c_read_byte(sda_pin, scl_pin, false); }, read_bits() + "O S1 C1 w C0", 1, 0},
  };
  for (const Primitive &primitive : primitives) {
    SCOPED_TRACE(primitive.name);
    sim::clear_calls();
    primitive.run();
    EXPECT_EQ(pin_calls(sim::calls(), sda_pin, scl_pin), primitive.calls);
    const sim::PinState sda = sim::pin(sda_pin);
    EXPECT_EQ(sda.mode, GPIO_OUTPUT) << "SDA is an output between primitives";
    EXPECT_EQ(sda.level, primitive.sda_level_after);
    EXPECT_EQ(sim::pin(scl_pin).level, primitive.scl_level_after);
    // Put the bus back to idle for the next row.
    INA226_begin(sda_pin, scl_pin);
  }
}

TEST_F(BusPrimitives, ReadByteAssemblesTheLineMostSignificantBitFirst) {
  auto chip = attach_chip();
  chip->hold_register(0x02, 0x01FE);  // an asymmetric word, so a reversed bit order shows
  EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), static_cast<float>(0x01FE * 0.00125));
  EXPECT_EQ(transcript(), "S 80 02 S 81 01a FEn P");
}

struct Transaction {
  const char *name;
  std::function<void()> run;
  const char *wire;
};

// The repeated START raises SDA while SCL is low, so no STOP shows before it; each STOP follows a byte,
// with SDA falling while SCL is low. A START or STOP in the wrong shape adds or drops an "S" or a "P".
TEST_F(BusPrimitives, RegisterTransactionsShowOnTheWire) {
  const std::vector<Transaction> transactions = {
      {"configure", [] { INA226_configure(sda_pin, scl_pin); }, "S 80 00 41 27 P"},
      {"calibrate", [] { INA226_calibrate(sda_pin, scl_pin, 0.1F, 5.0F); }, "S 80 05 01 4F P"},
      // With no chip on the bus the line rests high.
      {"bus voltage", [] { INA226_readBusVoltage(sda_pin, scl_pin); }, "S 80 02 S 81 FFa FFn P"},
      {"current", [] { INA226_readCurrent(sda_pin, scl_pin); }, "S 80 04 S 81 FFa FFn P"},
  };
  for (const Transaction &transaction : transactions) {
    SCOPED_TRACE(transaction.name);
    sim::clear_calls();
    transaction.run();
    EXPECT_EQ(transcript(), transaction.wire);
  }
}

// The master hears the acknowledge but drives the same sequence either way:
// only the levels it reads differ.
TEST_F(BusPrimitives, AnAcknowledgeIsHeardAndChangesNothingTheMasterDoes) {
  EXPECT_FALSE(INA226_configure(sda_pin, scl_pin)) << "nobody acknowledges on an empty bus";
  const std::vector<sim::CallRecord> unanswered = sim::calls();

  auto chip = attach_chip();
  sim::clear_calls();
  EXPECT_TRUE(INA226_configure(sda_pin, scl_pin));
  const std::vector<sim::CallRecord> answered = sim::calls();

  ASSERT_EQ(answered.size(), unanswered.size());
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(answered[i].call, unanswered[i].call) << "call " << i;
    EXPECT_EQ(answered[i].pin, unanswered[i].pin) << "call " << i;
    if (answered[i].call != sim::Call::digitalRead) {
      EXPECT_EQ(answered[i].value, unanswered[i].value) << "call " << i;
    }
  }
}

TEST_F(BusPrimitives, WriteByteTellsWhetherTheChipAcknowledged) {
  EXPECT_FALSE(i2c_write_byte(sda_pin, scl_pin, 0x80)) << "no chip on the bus";
  INA226_begin(sda_pin, scl_pin);
  attach_chip();
  const struct {
    std::uint8_t address;
    bool acknowledged;
  } cases[] = {{0x80, true}, {0x81, true}, {0x82, false}, {0x00, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.address));
    i2c_start(sda_pin, scl_pin);
    EXPECT_EQ(i2c_write_byte(sda_pin, scl_pin, c.address), c.acknowledged);
    i2c_stop(sda_pin, scl_pin);
  }
}

}  // namespace
}  // namespace power_test
