// The serial profile record: its limits, its JSON forms and its schema, and
// the port description.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/protocol/serial.hpp"

namespace {

namespace json = tarno::json;
using tarno::protocol::serial::SchemaUse;
using tarno::protocol::serial::SerialFlowControl;
using tarno::protocol::serial::SerialParity;
using tarno::protocol::serial::SerialPortInfo;
using tarno::protocol::serial::SerialProfile;

// Port is set because an empty one is refused, so each case in the table fails only through its
// own edit.
SerialProfile valid() {
  SerialProfile p;
  p.name = "Console";
  p.port = "/dev/cu.usbserial-1";
  return p;
}

TEST(SerialProfile, Limits) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(SerialProfile&);
    bool passes;
  };
  // Most limits are tested on both sides: the last value that passes and the first that fails.
  // Baud runs from 1 to 4,000,000, data bits from 5 to 8 and stop bits from 1 to 2. The port
  // lengths include the leading slash, so 1 + 1023 bytes pass and 1 + 1024 do not.
  const Case cases[] = {
      {"defaults with a name and a port", [](SerialProfile&) {}, true},
      {"id of 128 bytes", [](SerialProfile& p) { p.id = std::string(128, 'i'); }, true},
      {"id of 129 bytes", [](SerialProfile& p) { p.id = std::string(129, 'i'); }, false},
      {"name of 256 bytes", [](SerialProfile& p) { p.name = std::string(256, 'n'); }, true},
      {"name of 257 bytes", [](SerialProfile& p) { p.name = std::string(257, 'n'); }, false},
      {"name of 200 two-byte characters",
       [](SerialProfile& p) {
         p.name.clear();
         // 200 characters of two bytes are 400 bytes, so the name fails the 256-byte limit
         // although its character count is below it.
         for (int i = 0; i < 200; ++i) p.name += "\u00e9";
       },
       false},
      {"name of spaces", [](SerialProfile& p) { p.name = "   "; }, false},
      {"name with a tab", [](SerialProfile& p) { p.name = "a\tb"; }, false},
      {"name with U+0085", [](SerialProfile& p) { p.name = "a\u0085b"; }, false},
      {"name with a no-break space", [](SerialProfile& p) { p.name = "a\u00a0b"; }, true},
      {"group of 256 bytes", [](SerialProfile& p) { p.group = std::string(256, 'g'); }, true},
      {"group of 257 bytes", [](SerialProfile& p) { p.group = std::string(257, 'g'); }, false},
      {"group with a line feed", [](SerialProfile& p) { p.group = "a\nb"; }, false},
      {"empty port", [](SerialProfile& p) { p.port.clear(); }, false},
      {"port of spaces", [](SerialProfile& p) { p.port = "  "; }, false},
      {"port of 1,024 bytes", [](SerialProfile& p) { p.port = "/" + std::string(1023, 'p'); }, true},
      {"port of 1,025 bytes", [](SerialProfile& p) { p.port = "/" + std::string(1024, 'p'); }, false},
      {"port with a line feed", [](SerialProfile& p) { p.port = "/dev/x\n"; }, false},
      {"baud 0", [](SerialProfile& p) { p.baud_rate = 0; }, false},
      {"baud 1", [](SerialProfile& p) { p.baud_rate = 1; }, true},
      {"baud 4,000,000", [](SerialProfile& p) { p.baud_rate = 4'000'000; }, true},
      {"baud 4,000,001", [](SerialProfile& p) { p.baud_rate = 4'000'001; }, false},
      {"data bits 4", [](SerialProfile& p) { p.data_bits = 4; }, false},
      {"data bits 5", [](SerialProfile& p) { p.data_bits = 5; }, true},
      {"data bits 8", [](SerialProfile& p) { p.data_bits = 8; }, true},
      {"data bits 9", [](SerialProfile& p) { p.data_bits = 9; }, false},
      {"stop bits 0", [](SerialProfile& p) { p.stop_bits = 0; }, false},
      {"stop bits 2", [](SerialProfile& p) { p.stop_bits = 2; }, true},
      {"stop bits 3", [](SerialProfile& p) { p.stop_bits = 3; }, false},
  };
  for (const auto& c : cases) {
    SerialProfile p = valid();
    c.edit(p);
    auto checked = p.validate();
    // The label is printed on a mismatch because the error is no help: all rules share one code
    // and one message.
    EXPECT_EQ(checked.has_value(), c.passes) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "invalid_input");
      EXPECT_EQ(checked.error().message, "Invalid serial connection name, device, or communication settings");
    }
  }
}

TEST(SerialProfile, ReadsWithDefaultsAndWritesAllNineMembersInOrder) {
  auto read = json::read_text<SerialProfile>(R"({"name":"Lab","port":"/dev/ttyUSB0"})");
  ASSERT_TRUE(read) << read.error();
  // Reading and validating are separate steps. The reader checks types and names only, so a record
  // read from outside still needs validate().
  EXPECT_TRUE(read->validate());
  EXPECT_EQ(json::write(*read),
            R"({"id":"","name":"Lab","group":"","port":"/dev/ttyUSB0","baud_rate":115200,"data_bits":8,)"
            R"("parity":"none","stop_bits":1,"flow_control":"none"})");
  // Seven entries fill the members up to parity. Stop bits and flow control are left at their
  // defaults of 1 and none.
  auto array = json::read_text<SerialProfile>(R"(["a","Lab","","/dev/x",9600,7,"even"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->baud_rate, 9600u);
  EXPECT_EQ(array->parity, SerialParity::even);
  EXPECT_EQ(array->stop_bits, 1);
  EXPECT_EQ(array->flow_control, SerialFlowControl::none);
  // An enum value may also be written as an object with the variant as its only key and null as
  // its content. The missing name and port do not stop the read, although validate() would refuse
  // the empty port.
  auto tagged = json::read_text<SerialProfile>(R"({"flow_control":{"hardware":null}})");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->flow_control, SerialFlowControl::hardware);
}

TEST(SerialProfile, ReadErrors) {
  // Unknown members are an error here, and the message lists the accepted names in their written
  // order. The number errors come from the member's type: 300 does not fit a u8 and fails the
  // read, while 9 would be read and then fail validate(). Variant names are case-sensitive, so
  // "Even" is refused.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"speed":1})",
       "unknown field `speed`, expected one of `id`, `name`, `group`, `port`, `baud_rate`, `data_bits`, `parity`, "
       "`stop_bits`, `flow_control`"},
      {R"({"parity":"mark"})", "unknown variant `mark`, expected one of `none`, `odd`, `even`"},
      {R"({"parity":"Even"})", "unknown variant `Even`, expected one of `none`, `odd`, `even`"},
      {R"({"flow_control":"rts"})", "unknown variant `rts`, expected one of `none`, `software`, `hardware`"},
      {R"({"data_bits":300})", "invalid value: integer `300`, expected u8"},
      {R"({"baud_rate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"baud_rate":"9600"})", "invalid type: string \"9600\", expected u32"},
      {R"("profile")", "invalid type: string \"profile\", expected struct SerialProfile"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<SerialProfile>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, so renaming or reordering a member or variant changes the
    // expected text too.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SerialProfile, SchemaForArgumentsAndResults) {
  const json::Value input = tarno::protocol::serial::serial_profile_schema(SchemaUse::input);
  EXPECT_EQ(input["type"], "object");
  EXPECT_EQ(input["additionalProperties"], false);
  // An argument may leave out any member because each has a default, so the input schema lists
  // none as required. The output schema below lists all nine, since the writer writes them all.
  EXPECT_FALSE(input.contains("required"));
  EXPECT_TRUE(input["description"].is_string());
  const auto& p = input["properties"];
  EXPECT_EQ(p["name"], (json::Value{{"type", "string"}, {"default", ""}}));
  // The bounds come from the integer type, not from validate(): the minimum is 0 although a baud
  // rate of 0 is refused later, and data_bits below allows up to 255. A value that fits the schema
  // can still be invalid.
  EXPECT_EQ(p["baud_rate"],
            (json::Value{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}, {"default", 115200}}));
  EXPECT_EQ(p["data_bits"],
            (json::Value{{"type", "integer"}, {"format", "uint8"}, {"minimum", 0}, {"maximum", 255}, {"default", 8}}));
  // The variants are kept once under $defs and referred to from the property, while the default
  // stays beside the reference.
  EXPECT_EQ(p["parity"], (json::Value{{"$ref", "#/$defs/SerialParity"}, {"default", "none"}}));
  EXPECT_EQ(input["$defs"]["SerialParity"], (json::Value{{"type", "string"}, {"enum", {"none", "odd", "even"}}}));
  EXPECT_EQ(input["$defs"]["SerialFlowControl"],
            (json::Value{{"type", "string"}, {"enum", {"none", "software", "hardware"}}}));
  const json::Value output = tarno::protocol::serial::serial_profile_schema(SchemaUse::output);
  // The braces hold nine strings and no key and value pairs, so they build an array, and its order
  // is compared as well.
  EXPECT_EQ(output["required"], (json::Value{"id", "name", "group", "port", "baud_rate", "data_bits", "parity",
                                             "stop_bits", "flow_control"}));
}

TEST(SerialPortInfo, NonUsbPortsWriteNullDetails) {
  // The five empty braces leave the USB details unset. They are written as null and not left out,
  // so a reader finds the same keys for every kind of port.
  const SerialPortInfo bluetooth{"/dev/cu.Bluetooth-Incoming-Port", "bluetooth", {}, {}, {}, {}, {}};
  EXPECT_EQ(json::write(bluetooth),
            R"({"port":"/dev/cu.Bluetooth-Incoming-Port","kind":"bluetooth","manufacturer":null,"product":null,)"
            R"("serial_number":null,"vid":null,"pid":null})");
  // The ids are given in hexadecimal but written as decimal numbers: 0x0403 is 4 * 256 + 3 = 1027,
  // and 0x6001 is 6 * 4096 + 1 = 24577.
  const SerialPortInfo usb{"/dev/ttyUSB0", "usb", "FTDI", "FT232R", "A1", 0x0403, 0x6001};
  EXPECT_EQ(json::write(usb),
            R"({"port":"/dev/ttyUSB0","kind":"usb","manufacturer":"FTDI","product":"FT232R","serial_number":"A1",)"
            R"("vid":1027,"pid":24577})");
}

}  // namespace
