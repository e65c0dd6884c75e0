// Relay control messages: the wire text of each variant, the object and array forms, defaults,
// fallbacks and every tabled decoding error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/protocol/exchange.h"
#include "common/protocol/message.h"

namespace tevla::protocol {
namespace {

// Pins the JSON text that serialize_message writes and decode_message reads, using tables of whole
// strings and whole messages. The helpers build messages with few fields set and turn a decode
// result into a message or an error text, so a row needs just an input and an expectation.
// Encoding rows are checked in both directions, decoding rows by reading alone, and rejected texts
// down to the column. This list serves both the unknown variant rows and the name lookup test, so
// its order and punctuation matter.
const std::string kAllVariants =
    "one of `Authenticate`, `AuthSuccess`, `ListProjects`, `Projects`, `AuthError`, `NewConnection`, "
    "`AcceptConnection`, `CloseConnection`, `Disconnect`, `DisconnectAck`, `ServerDisconnect`, `RequestLog`";

// Gives the error text of a failed decode. If the text decodes after all, the result starts with
// "decoded as", which matches no tabled error, so the caller's comparison fails and prints what
// was read. EXPECT reports a wrong kind and still lets the message be compared.
std::string decode_error(std::string_view text) {
  auto decoded = decode_message(text);
  if (decoded.ok()) return "decoded as " + serialize_message(*decoded);
  EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  return decoded.error().message();
}

// A copy of `value` changed by `change`: spells out only the fields a case is about.
template <class T, class Change>
T with(T value, Change change) {
  // The parameter is a copy, so the caller's object stays as it was; change has to take its
  // argument by reference for the edit to reach the result.
  change(value);
  return value;
}

// Sets the two fields an Authenticate cannot be decoded without. Rows with short texts compare
// against this, so the struct's defaults and the decoder's must agree, for example kind Http and
// capabilities 0.
Authenticate auth(std::string api_key, std::uint16_t port) {
  Authenticate a;
  a.api_key = std::move(api_key);
  a.target_port = port;
  return a;
}

// Fills the three texts whose absence is a decoding error; fields such as ephemeral and notice
// stay as the struct initialises them.
AuthSuccess auth_success(std::string subdomain, std::string tunnel_id, std::string url) {
  AuthSuccess s;
  s.subdomain = std::move(subdomain);
  s.tunnel_id = std::move(tunnel_id);
  s.public_url = std::move(url);
  return s;
}

// Decodes a text that should be valid. ASSERT macros need a function returning void, so a failure
// is recorded with ADD_FAILURE and a DisconnectAck is returned in place of the message, which lets
// the caller's loop go on to the remaining rows.
Message decode_ok(std::string_view text) {
  auto decoded = decode_message(text);
  if (!decoded.ok()) {
    ADD_FAILURE() << text << ": " << decoded.error().message();
    return Message(DisconnectAck{});
  }
  return std::move(decoded).value();
}

// Keys come in a fixed order without spaces, and unset optional fields are left out, except
// subdomain and notice, which appear as null.
TEST(MessageEncoding, CompactTextInDeclaredOrder) {
  // Sets each of the twelve Authenticate fields to something other than its default, so the row
  // fixes the place of each key and a field that was dropped or not read back makes a comparison
  // fail.
  Authenticate full;
  full.api_key = "key";
  full.subdomain = "demo";
  full.subdomain_intent = SubdomainIntent::claim("demo");
  full.target_port = 8080;
  full.custom_headers = {{"X-A", "1"}, {"X-B", "two"}};
  full.allowed_ips = {"10.0.0.0/8", "::1"};
  full.client_version = "0.30.4";
  full.kind = TunnelKind::Ai;
  full.ai = AiConfig{"tok"};
  full.basic_auth = BasicAuthCreds{"u", "p"};
  full.capabilities = 2;
  full.project = "proj";

  // Initialised by position, so the order has to follow the struct's declaration. The two empty
  // values inside ClientUpdate and the last one, project, leave no key in the text, whereas the
  // empty notice is written as null.
  AuthSuccess success{"sub", "t1", "https://sub.example", true, std::nullopt,
                      ClientUpdate{"1.2.3", UpdateStatus::Available, std::nullopt, std::nullopt, AutoApply::Withheld},
                      {Notice{NoticeKind::AddressExpired, NoticeSeverity::Warn, "gone"}}, std::nullopt};

  struct Case {
    Message message;
    std::string text;
  };
  // Defaults are not dropped across the board: kind, capabilities and ephemeral are written even
  // as Http, 0 and false. An empty notices list vanishes, while an empty projects list stays as
  // [].
  const Case cases[] = {
      {RequestLog{"GET", "/", 200, 12}, R"({"RequestLog":{"method":"GET","path":"/","status_code":200,"latency_ms":12}})"},
      {with(auth("k", 3000), [](Authenticate& a) { a.subdomain_intent = SubdomainIntent::assign(); a.capabilities = 2; }),
       R"({"Authenticate":{"api_key":"k","subdomain":null,"subdomain_intent":"Assign","target_port":3000,"kind":"Http","capabilities":2}})"},
      {auth("k", 1),
       R"({"Authenticate":{"api_key":"k","subdomain":null,"target_port":1,"kind":"Http","capabilities":0}})"},
      {full,
       R"({"Authenticate":{"api_key":"key","subdomain":"demo","subdomain_intent":{"Claim":"demo"},"target_port":8080,)"
       R"("custom_headers":[["X-A","1"],["X-B","two"]],"allowed_ips":["10.0.0.0/8","::1"],"client_version":"0.30.4",)"
       R"("kind":"Ai","ai":{"token":"tok"},"basic_auth":{"username":"u","password":"p"},"capabilities":2,"project":"proj"}})"},
      {AuthSuccess{"s", "t", "u", false, std::nullopt, std::nullopt, {}, std::nullopt},
       R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","ephemeral":false,"notice":null}})"},
      {success,
       R"({"AuthSuccess":{"subdomain":"sub","tunnel_id":"t1","public_url":"https://sub.example","ephemeral":true,"notice":null,)"
       R"("client_update":{"latest":"1.2.3","status":"available","auto_apply":"withheld"},)"
       R"("notices":[{"kind":"address_expired","severity":"warn","text":"gone"}]}})"},
      {ListProjects{"k"}, R"({"ListProjects":{"api_key":"k"}})"},
      {Projects{{{"a", "A"}, {"b", "B"}}, "a"},
       R"({"Projects":{"projects":[{"slug":"a","name":"A"},{"slug":"b","name":"B"}],"default":"a"}})"},
      {Projects{{}, "a"}, R"({"Projects":{"projects":[],"default":"a"}})"},
      {AuthError{"no", true}, R"({"AuthError":{"reason":"no","retryable":true}})"},
      {NewConnection{"c"}, R"({"NewConnection":{"connection_id":"c"}})"},
      {AcceptConnection{"c"}, R"({"AcceptConnection":{"connection_id":"c"}})"},
      {CloseConnection{"c"}, R"({"CloseConnection":{"connection_id":"c"}})"},
      {Disconnect{"t1"}, R"({"Disconnect":{"tunnel_id":"t1"}})"},
      {DisconnectAck{}, R"("DisconnectAck")"},
      {ServerDisconnect{"bye"}, R"({"ServerDisconnect":{"reason":"bye"}})"},
      // Escaping: quote, backslash, the five short escapes, other controls as \u00xx, DEL and UTF-8 raw.
      {Disconnect{"\"\\\b\f\n\r\t\x01\x1f\x7f/é😀"},
       "{\"Disconnect\":{\"tunnel_id\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é😀\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_message(c.message), c.text);
    // Decodes the literal rather than the writer's output, so a mistake shared by writer and
    // reader cannot cancel itself out.
    EXPECT_EQ(decode_ok(c.text), c.message) << c.text;
  }
}

// The one null allowed is subdomain in Authenticate and notice in AuthSuccess. The third text adds
// a client_update with two unset fields; writing either as null would raise the count.
TEST(MessageEncoding, NullsOnlyWhereAlwaysWritten) {
  const std::string auth_text = serialize_message(auth("k", 0));
  const std::string success_text = serialize_message(auth_success("s", "t", "u"));
  const std::string update_text = serialize_message(with(auth_success("s", "t", "u"), [](AuthSuccess& s) {
    s.client_update = ClientUpdate{"1", UpdateStatus::UpToDate, std::nullopt, std::nullopt, AutoApply::Unknown};
  }));
  for (const std::string* text : {&auth_text, &success_text, &update_text}) {
    EXPECT_EQ(text->find("null"), text->rfind("null")) << *text;  // exactly one null each
    // Needed beside the comparison above: with no null in the text, find and rfind both return
    // npos and would count as equal.
    EXPECT_NE(text->find("null"), std::string::npos) << *text;
  }
  EXPECT_NE(update_text.find(R"({"latest":"1","status":"up_to_date","auto_apply":"unknown"})"), std::string::npos) << update_text;
}

// Covers spellings the reader takes beyond the writer's own: a unit variant as an object holding
// null, a struct as an array or with its keys in another order, whitespace between tokens,
// left-out fields and unknown keys.
TEST(MessageDecoding, FormsDefaultsAndSkippedKeys) {
  struct Case {
    std::string text;
    Message expected;
  };
  const Case cases[] = {
      {R"("DisconnectAck")", DisconnectAck{}},
      {R"({"DisconnectAck":null})", DisconnectAck{}},
      {" \t\r\n\"DisconnectAck\" \t\r\n", DisconnectAck{}},
      {R"({"AuthError":{"reason":"x"}})", AuthError{"x", false}},
      {R"({"AuthError":{"reason":"x","extra":[1,{"a":null}]}})", AuthError{"x", false}},
      {R"({"AuthError":{"extra":{"reason":[]},"retryable":true,"reason":"x"}})", AuthError{"x", true}},
      {R"({"AuthError":["x"]})", AuthError{"x", false}},
      {R"({"AuthError":["x",true]})", AuthError{"x", true}},
      {"{\"RequestLog\":{\"method\":\"GET\",\"path\":\"/\",\"status_code\":200,\"latency_ms\":12}}\n",
       RequestLog{"GET", "/", 200, 12}},
      {R"({ "RequestLog" : [ "POST" , "/a" , 65535 , 18446744073709551615 ] })",
       RequestLog{"POST", "/a", 65535, 18446744073709551615ull}},
      {R"({"Authenticate":{"api_key":"k","target_port":3000}})", auth("k", 3000)},
      {R"({"Authenticate":["k",null,"Assign",3000]})",
       with(auth("k", 3000), [](Authenticate& a) { a.subdomain_intent = SubdomainIntent::assign(); })},
      {R"({"Authenticate":["k",null,null,3000,[["a","b"]],[],null,"Ai",["t"],null,7]})",
       with(auth("k", 3000), [](Authenticate& a) {
         // The text gives eleven elements: the fifth is custom_headers, the eighth kind, the ninth
         // ai and the eleventh capabilities. The nulls leave their fields unset, and the twelfth,
         // project, is left out.
         a.custom_headers = {{"a", "b"}};
         a.kind = TunnelKind::Ai;
         a.ai = AiConfig{"t"};
         a.capabilities = 7;
       })},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"subdomain":"n","subdomain_intent":{"Resume":"n"},"kind":{"Http":null}}})",
       with(auth("k", 1), [](Authenticate& a) {
         // kind is not set here although the text names it, because {"Http":null} is the object
         // form of the default.
         a.subdomain = "n";
         a.subdomain_intent = SubdomainIntent::resume("n");
       })},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"subdomain_intent":{"Assign":null},"basic_auth":["u","p"]}})",
       with(auth("k", 1), [](Authenticate& a) {
         a.subdomain_intent = SubdomainIntent::assign();
         a.basic_auth = BasicAuthCreds{"u", "p"};
       })},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","notice":null}})",
       AuthSuccess{"s", "t", "u", false, std::nullopt, std::nullopt, {}, std::nullopt}},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","notice":"n","project":"p",)"
       R"("client_update":{"latest":"2","status":"brand_new","auto_apply":"soon","security":"high"},)"
       R"("notices":[{"kind":"novel","severity":"Warn","text":"a"},["operator","info","b"]]}})",
       AuthSuccess{"s", "t", "u", false, "n",
                   ClientUpdate{"2", UpdateStatus::Unknown, std::nullopt, Severity::High, AutoApply::Unknown},
                   {Notice{NoticeKind::Unknown, NoticeSeverity::Unknown, "a"},
                    Notice{NoticeKind::Operator, NoticeSeverity::Info, "b"}},
                   "p"}},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","client_update":["1","required",null,null,"withheld"]}})",
       AuthSuccess{"s", "t", "u", false, std::nullopt,
                   ClientUpdate{"1", UpdateStatus::Required, std::nullopt, std::nullopt, AutoApply::Withheld}, {},
                   std::nullopt}},
      {R"({"Projects":{"default":"a","projects":[{"slug":"a","name":"A","default":true}]}})",
       Projects{{{"a", "A"}}, "a"}},
      {R"({"Disconnect":{"tunnel_id":"\u00e9\ud83d\ude00\/\"\\"}})", Disconnect{"é😀/\"\\"}},
  };
  for (const auto& c : cases) {
    // Compared one way only: several texts give the same message, so writing it back would not
    // restore the spelling that was read.
    EXPECT_EQ(decode_ok(c.text), c.expected) << c.text;
  }
}

// Update status, auto_apply, notice kind and notice severity tolerate words the reader does not
// know, and a known word in another case, such as "Warn", counts as unknown. The security level
// and the tunnel kind are strict and fail with an unknown variant error.
TEST(MessageDecoding, FallbackNamesComeBackAsUnknown) {
  const Message decoded = decode_ok(
      R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","client_update":)"
      R"({"latest":"9","status":"later","auto_apply":"maybe"},"notices":[{"kind":"k","severity":"loud","text":"x"}]}})");
  // The unfamiliar word is not kept: "later" is read as UpdateStatus::Unknown and written as
  // "unknown", so a message that is decoded and serialized again loses it.
  EXPECT_EQ(serialize_message(decoded),
            R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","ephemeral":false,"notice":null,)"
            R"("client_update":{"latest":"9","status":"unknown","auto_apply":"unknown"},)"
            R"("notices":[{"kind":"unknown","severity":"unknown","text":"x"}]}})");
}

TEST(MessageDecoding, TabledErrors) {
  // A duplicate field is reported at the end of the second key, before its value is read, and a
  // missing field at the brace that closes the object, since the key could still come until then.
  struct Case {
    std::string text;
    std::string error;
  };
  // For short arrays the reported length is the index of the first absent element without a
  // default, not the number given. ["k",null] for Authenticate reports 3, because subdomain_intent
  // at index 2 may be absent and target_port at index 3 may not. A ClientUpdate of two elements
  // reports 4 for the same reason: auto_apply is required.
  const Case cases[] = {
      // The envelope.
      {R"({"DisconnectAck":{}})", "invalid type: map, expected unit at line 1 column 17"},
      {R"("AuthError")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {R"("Nope")", "unknown variant `Nope`, expected " + kAllVariants + " at line 1 column 6"},
      {R"({"authError":{"reason":"x"}})", "unknown variant `authError`, expected " + kAllVariants + " at line 1 column 12"},
      {R"({"DisconnectAck":null,"AuthError":{"reason":"x"}})", "expected value at line 1 column 21"},
      {"{}", "expected value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {"42", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"AuthError":"x"})", R"(invalid type: string "x", expected struct variant Message::AuthError at line 1 column 16)"},
      {R"({"Authenticate":7})", "invalid type: integer `7`, expected struct variant Message::Authenticate at line 1 column 17"},
      {"\"DisconnectAck\"\nx", "trailing characters at line 2 column 1"},
      {R"({"Disconnect":{"tunnel_id":"t"}}})", "trailing characters at line 1 column 33"},
      // Fields.
      {R"({"AuthError":{}})", "missing field `reason` at line 1 column 15"},
      {R"({"AuthError":{"reason":"x","reason":"y"}})", "duplicate field `reason` at line 1 column 35"},
      {R"({"AuthError":[]})", "invalid length 0, expected struct variant Message::AuthError with 2 elements at line 1 column 15"},
      {R"({"Disconnect":[]})", "invalid length 0, expected struct variant Message::Disconnect with 1 element at line 1 column 16"},
      {R"({"AuthError":["x",true,3]})", "trailing characters at line 1 column 24"},
      {R"({"AuthError":["x",]})", "trailing comma at line 1 column 19"},
      {R"({"AuthError":{"reason":"x",}})", "trailing comma at line 1 column 28"},
      {R"({"Authenticate":["k",null]})",
       "invalid length 3, expected struct variant Message::Authenticate with 12 elements at line 1 column 26"},
      {R"({"Authenticate":["k"]})",
       "invalid length 1, expected struct variant Message::Authenticate with 12 elements at line 1 column 21"},
      {R"({"AuthSuccess":{"tunnel_id":"t","public_url":"u"}})", "missing field `subdomain` at line 1 column 49"},
      {R"({"AuthSuccess":{"subdomain":"s","public_url":"u"}})", "missing field `tunnel_id` at line 1 column 49"},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t"}})", "missing field `public_url` at line 1 column 48"},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","notices":[{"kind":"usage","severity":"info"}]}})",
       "missing field `text` at line 1 column 110"},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":200}})", "missing field `latency_ms` at line 1 column 59"},
      // Value types.
      {R"({"Authenticate":{"api_key":"k","target_port":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 50"},
      {R"({"Authenticate":{"api_key":"k","target_port":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 47"},
      {R"({"Authenticate":{"api_key":"k","target_port":1.0}})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 48"},
      {R"({"Authenticate":{"api_key":"k","target_port":1e3}})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 48"},
      {R"({"Authenticate":{"api_key":"k","target_port":"80"}})",
       R"(invalid type: string "80", expected u16 at line 1 column 49)"},
      {R"({"Authenticate":{"api_key":null,"target_port":1}})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"capabilities":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 72"},
      {R"({"AuthError":{"reason":"x","retryable":"yes"}})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 44)"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"custom_headers":null}})",
       "invalid type: null, expected a sequence at line 1 column 68"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"custom_headers":[["a"]]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 70"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"custom_headers":[["a","b","c"]]}})",
       "trailing characters at line 1 column 75"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"allowed_ips":null}})",
       "invalid type: null, expected a sequence at line 1 column 65"},
      // Value sets.
      {R"({"Authenticate":{"api_key":"k","target_port":1,"kind":"http"}})",
       "unknown variant `http`, expected `Http` or `Ai` at line 1 column 60"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"kind":{"Http":{}}}})",
       "invalid type: map, expected unit at line 1 column 62"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"kind":5}})", "expected value at line 1 column 55"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"subdomain_intent":"Claim"}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 74"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"subdomain_intent":{"Claim":null}}})",
       "invalid type: null, expected a string at line 1 column 79"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"subdomain_intent":{"Claim":"a","Prefer":"b"}}})",
       "expected value at line 1 column 78"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"subdomain_intent":{"Clam":"a"}}})",
       "unknown variant `Clam`, expected one of `Assign`, `Claim`, `Prefer`, `Resume` at line 1 column 73"},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","client_update":{"latest":"1","status":"available","auto_apply":"x","security":"Low"}}})",
       "unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 149"},
      {R"({"AuthSuccess":{"subdomain":"s","tunnel_id":"t","public_url":"u","client_update":["1","available"]}})",
       "invalid length 4, expected struct ClientUpdate with 5 elements at line 1 column 98"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"ai":[]}})",
       "invalid length 0, expected struct AiConfig with 1 element at line 1 column 54"},
      {R"({"Authenticate":{"api_key":"k","target_port":1,"basic_auth":{"username":"u"}}})",
       "missing field `password` at line 1 column 76"},
      {R"({"Projects":{"projects":[["a"]],"default":"a"}})",
       "invalid length 1, expected struct ProjectSummary with 2 elements at line 1 column 30"},
      // Malformed JSON.
      {R"({"Disconnect":{"tunnel_id":"t1"})", "EOF while parsing an object at line 1 column 32"},
      {R"({"Disconnect":{"tunnel_id":"t1)", "EOF while parsing a string at line 1 column 30"},
      {R"({"Disconnect":{"tunnel_id":"\q"}})", "invalid escape at line 1 column 30"},
      {"{\"Disconnect\":{\"tunnel_id\":\"a\nb\"}}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"Disconnect\":{\"tunnel_id\":\"\xff\"}}", "invalid unicode code point at line 1 column 30"},
      {R"({"Disconnect":{"tunnel_id":"\udc00"}})", "lone leading surrogate in hex escape at line 1 column 34"},
      {R"({"Disconnect":{"tunnel_id" "t"}})", "expected `:` at line 1 column 28"},
      {R"({"Disconnect":{"tunnel_id":"t" "x":1}})", "expected `,` or `}` at line 1 column 32"},
      {R"({"Disconnect":{1:2}})", "key must be a string at line 1 column 16"},
      {R"({"AuthError":{"reason":"x","skip":[1 2]}})", "expected `,` or `]` at line 1 column 38"},
      {R"({"RequestLog":["GET","/",01,1]})", "invalid number at line 1 column 27"},
      {R"({"AuthError":{"reason":"x","retryable":tru}})", "expected ident at line 1 column 43"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.text), c.error) << c.text;
  }
}

// Checks that a type can be named by its free struct or by the name nested in Message, and that
// decode_message also takes a span of bytes.
TEST(MessageAccess, NamesAndLookups) {
  const std::vector<std::uint8_t> bytes{'"', 'D', 'i', 's', 'c', 'o', 'n', 'n', 'e', 'c', 't', 'A', 'c', 'k', '"'};
  auto from_bytes = decode_message(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_TRUE(from_bytes->is<DisconnectAck>());
  const Message ack = DisconnectAck{};
  const Message log = RequestLog{"GET", "/", 200, 1};
  EXPECT_TRUE(ack.is<Message::DisconnectAck>());
  EXPECT_EQ(ack.variant_name(), "DisconnectAck");
  // Has to be ASSERT, as the next line dereferences the pointer; get_if returns null for a variant
  // the message does not hold, as the AuthError lookup shows.
  ASSERT_NE(log.get_if<Message::RequestLog>(), nullptr);
  EXPECT_EQ(log.get_if<Message::RequestLog>()->status_code, 200);
  EXPECT_EQ(log.get_if<Message::AuthError>(), nullptr);
  for (std::size_t i = 0; i < std::size(kMessageVariantNames); ++i) {
    // The backticks belong to the search: without them Disconnect would be found inside
    // DisconnectAck, and its own missing entry would go unnoticed.
    EXPECT_NE(kAllVariants.find("`" + std::string(kMessageVariantNames[i]) + "`"), std::string::npos);
  }
}

TEST(ExchangeLimits, AnAnswerOfExactlyTheLimitDecodes) {
  // Pad the notice until the answer is exactly as large as the authentication read limit allows.
  AuthSuccess answer = auth_success("name", "tunnel", "https://name.example");
  // A set notice is written between quotes and an unset one as null, so it has to be set before
  // the size is measured or the padding would be off.
  answer.notice = "";
  const std::size_t base = serialize_message(answer).size();
  // The letter n needs no escape, so each one adds exactly one byte: with a limit of 1000 and a
  // base of 120, 880 would be added. The subtraction is unsigned, so base must not exceed the
  // limit.
  answer.notice = std::string(kAuthenticationAnswerLimit - base, 'n');
  const std::string text = serialize_message(answer);
  // Stops here if the padding missed the limit, since the decode below would then say nothing
  // about that size.
  ASSERT_EQ(text.size(), kAuthenticationAnswerLimit);
  auto decoded = decode_message(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, Message(answer));
}

}  // namespace
}  // namespace tevla::protocol
