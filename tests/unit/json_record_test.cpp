// Field tables on a record of their own: each on-read and write rule, value sets with and without
// a fallback, lists, pairs and nested records, as any future reader of JSON documents uses them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/document.h"
#include "common/json/enum.h"
#include "common/json/record.h"

namespace tevla::json::sample {

// Channel and Shape differ in their EnumTraits: an unknown channel name decodes to Other, while an
// unknown shape name fails the whole document.
enum class Channel { Stable, Beta, Other };
enum class Shape { Round, Square };

struct Inner {
  std::string id;
  bool operator==(const Inner&) const = default;
};

// The defaulted comparison covers every member, so one EXPECT_EQ on a decoded record also catches
// a field that should have stayed at its default.
struct Sample {
  std::string name;                             // required
  std::optional<std::string> nickname;          // absent when the key is missing, written as null
  std::uint16_t port = 80;                      // default
  std::vector<std::pair<std::string, std::string>> pairs;  // default, written when not empty
  std::optional<Inner> inner;                   // default, written when present
  Channel channel = Channel::Stable;
  std::optional<Shape> shape;
  bool operator==(const Sample&) const = default;
};

}  // namespace tevla::json::sample

namespace tevla::json {

template <>
struct EnumTraits<sample::Channel> {
  // Names follow the enumerator order, so Channel::Beta, value 1, pairs with "beta" at index 1.
  // Keep the two lists in step when adding an enumerator.
  static constexpr std::array<std::string_view, 3> names{"stable", "beta", "other"};
  static constexpr std::optional<sample::Channel> fallback = sample::Channel::Other;
};
template <>
struct EnumTraits<sample::Shape> {
  static constexpr std::array<std::string_view, 2> names{"round", "square"};
  static constexpr std::optional<sample::Shape> fallback = std::nullopt;
};
template <>
struct RecordTraits<sample::Inner> {
  static constexpr std::string_view expecting = "struct Inner";
  static constexpr std::array fields{field<&sample::Inner::id>("id")};
};
template <>
struct RecordTraits<sample::Sample> {
  using S = sample::Sample;
  static constexpr std::string_view expecting = "struct Sample";
  // The order of this table is the order of the written keys and also the position of each element
  // when a record arrives as an array. A field with no read rule, such as name, is required. All
  // field calls must return one type, whatever the member's type, or std::array could not deduce
  // its element type.
  static constexpr std::array fields{
      field<&S::name>("name"),
      field<&S::nickname>("nickname", OnRead::AbsentIfKeyMissing, Write::Always),
      field<&S::port>("port", OnRead::Default),
      field<&S::pairs>("pairs", OnRead::Default, Write::WhenSet),
      field<&S::inner>("inner", OnRead::Default, Write::WhenSet),
      field<&S::channel>("channel", OnRead::Default),
      field<&S::shape>("shape", OnRead::Default, Write::WhenSet),
  };
};

namespace {

using sample::Channel;
using sample::Inner;
using sample::Sample;
using sample::Shape;

// Sets only the required field, so each test states just the members that differ from the
// defaults.
Sample named(std::string name) {
  Sample s;
  s.name = std::move(name);
  return s;
}

TEST(JsonRecord, WritesDeclaredOrderAndLeavesOutUnset) {
  Sample full = named("n");
  full.nickname = "nick";
  full.port = 8080;
  full.pairs = {{"a", "b"}};
  full.inner = Inner{"i"};
  full.channel = Channel::Beta;
  full.shape = Shape::Square;
  // Port and channel are written even at their default values and nickname as null, while the
  // empty pairs, inner and shape leave no key at all.
  EXPECT_EQ(encode_document(named("n")), R"({"name":"n","nickname":null,"port":80,"channel":"stable"})");
  EXPECT_EQ(encode_document(full),
            R"({"name":"n","nickname":"nick","port":8080,"pairs":[["a","b"]],"inner":{"id":"i"},"channel":"beta","shape":"square"})");
  auto back = decode_document<Sample>(encode_document(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);
}

// Unknown keys are skipped with their whole value, so the name inside "skip" is not taken for the
// record's own. An array may stop early once the remaining fields all have defaults: ["n",null]
// leaves out five. A variant may also be spelled as an object with a null value, and the channel
// fallback applies to that form too.
TEST(JsonRecord, ReadsObjectsAndArrays) {
  Sample with_inner = named("n");
  with_inner.inner = Inner{"x"};
  Sample other = named("n");
  other.channel = Channel::Other;
  Sample shaped = named("n");
  shaped.port = 1;
  shaped.shape = Shape::Round;
  struct Case {
    std::string text;
    Sample expected;
  };
  const Case cases[] = {
      {R"({"name":"n"})", named("n")},
      {R"({"skip":{"name":5},"name":"n","nickname":null})", named("n")},
      {R"({"name":"n","inner":["x"]})", with_inner},
      {R"({"name":"n","channel":"nightly"})", other},
      {R"({"name":"n","channel":{"nightly":null}})", other},
      {R"(["n",null])", named("n")},
      {R"(["n",null,1,[],null,"stable",{"round":null}])", shaped},
  };
  for (const auto& c : cases) {
    auto decoded = decode_document<Sample>(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.text;
  }
}

// The column tells how far the reader got. A duplicate is reported at the closing quote of the
// second key (column 27), before its value is read, and a missing field at the closing brace.
// ["n"] fails although nickname may be missing from an object, because that allowance does not
// extend to a short array. Seven fields make an eighth element trailing input.
TEST(JsonRecord, ReportsFieldErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","port":1,"port":2})", "duplicate field `port` at line 1 column 27"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
      {R"(["n",null,1,[],null,"stable",null,0])", "trailing characters at line 1 column 35"},
      {R"({"name":"n","shape":"oval"})", "unknown variant `oval`, expected `round` or `square` at line 1 column 26"},
      {R"({"name":"n","shape":["round"]})", "expected value at line 1 column 21"},
      {R"({"name":"n","inner":{}})", "missing field `id` at line 1 column 22"},
      {R"("n")", R"(invalid type: string "n", expected struct Sample at line 1 column 3)"},
      {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_document<Sample>(c.text);
    // ASSERT rather than EXPECT, since the next lines use the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  }
}

// A repeated key is an error in a record but not in a map, where "b" ends up with id 3 from its
// second entry. std::map sorts its keys, so encoding gives "a" before "b" whatever the input order
// was.
TEST(JsonRecord, MapsOfRecordsKeepTheLaterOfTwoKeys) {
  using Entries = std::map<std::string, Inner>;
  auto decoded = decode_document<Entries>(R"({"b":{"id":"1"},"a":["2"],"b":{"id":"3","x":0}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, (Entries{{"a", Inner{"2"}}, {"b", Inner{"3"}}}));
  EXPECT_EQ(encode_document(*decoded), R"({"a":{"id":"2"},"b":{"id":"3"}})");
  struct Case {
    std::string text;
    std::string error;
  };
  // A wrong opening type is reported at column 0, before anything is consumed.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a":{}})", "missing field `id` at line 1 column 7"},
      {R"({"a":{"id":"1"},})", "trailing comma at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto failed = decode_document<Entries>(c.text);
    ASSERT_FALSE(failed.ok()) << c.text;
    EXPECT_EQ(failed.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tevla::json
