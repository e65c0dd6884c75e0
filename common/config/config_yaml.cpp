#include "common/config/config_yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <set>
#include <sstream>

#include "common/config/yaml_grammar.h"
#include "common/utf8.h"

namespace tevla {

namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

std::string position(const YAML::Mark& mark) {
  return fmt::format("at line {} column {}", mark.line + 1, mark.column + 1);
}

Error invalid_data(std::string message) { return Error(std::move(message), ErrorKind::InvalidData); }

// How a text must be written to read back as itself. Control characters (a CR at the end of a
// pasted key, say) and the line and paragraph separators do not survive a plain scalar; quoted,
// yaml-cpp escapes the controls but writes DEL and the separators as they are, which YAML does
// not take (DEL) or reads as a line break (the separators), so those need every non-ASCII
// character escaped.
struct TextForm {
  bool quoted = false;
  bool escape_non_ascii = false;
};

TextForm text_form(std::string_view text) {
  TextForm form;
  for (char32_t c : utf8::decode(text)) {
    const bool raw_in_quotes = c == 0x7F || c == 0x2028 || c == 0x2029;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || raw_in_quotes) form.quoted = true;
    if (raw_in_quotes) form.escape_non_ascii = true;
  }
  return form;
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return fmt::format("`{}`", node.Scalar());
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "null";
  }
}

Error wrong_value(std::string_view key, std::string_view expected, const YAML::Node& value) {
  return invalid_data(fmt::format("invalid value for `{}`: expected {}, found {} {}", key, expected,
                                  describe(value), position(value.Mark())));
}

// A plain scalar, or one tagged explicitly with `tag`; quoted scalars are texts.
bool is_plain_or_tagged(const YAML::Node& node, std::string_view tag) {
  return node.IsScalar() && (node.Tag() == "?" || node.Tag() == tag);
}

// YAML 1.2 core-schema integers: decimal with an optional sign, 0o octal, 0x hexadecimal.
std::optional<long long> parse_core_int(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    i = 2;
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    int digit;
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (value > 1'000'000) continue;  // already far out of range; keep checking the digits
    value = value * base + digit;
  }
  return negative ? -value : value;
}

Status read_text(const YAML::Node& value, std::string_view key, std::optional<std::string>& out) {
  if (!value.IsScalar()) return wrong_value(key, "a text", value);
  out = value.Scalar();
  return {};
}

Status read_port(const YAML::Node& value, std::string_view key, std::optional<std::uint16_t>& out) {
  constexpr std::string_view expected = "an integer from 0 to 65535";
  if (!is_plain_or_tagged(value, kIntTag)) return wrong_value(key, expected, value);
  auto number = parse_core_int(value.Scalar());
  if (!number || *number < 0 || *number > 65535) return wrong_value(key, expected, value);
  out = static_cast<std::uint16_t>(*number);
  return {};
}

Status read_flag(const YAML::Node& value, std::string_view key, std::optional<bool>& out) {
  constexpr std::string_view expected = "true or false";
  if (!is_plain_or_tagged(value, kBoolTag)) return wrong_value(key, expected, value);
  const std::string& text = value.Scalar();
  if (text == "true" || text == "True" || text == "TRUE") {
    out = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    out = false;
  } else {
    return wrong_value(key, expected, value);
  }
  return {};
}

const ConfigKey* find_key(const YAML::Node& key) {
  if (!key.IsScalar()) return nullptr;
  for (const auto& k : kConfigKeys) {
    if (k.name == key.Scalar()) return &k;
  }
  return nullptr;
}

Result<Config> config_from_document(const YAML::Node& root) {
  if (!root.IsMap()) {
    return invalid_data(fmt::format("invalid type: expected a mapping of configuration keys, found {} {}",
                                    describe(root), position(root.Mark())));
  }
  Config config;
  std::set<std::string_view> seen;
  for (const auto& entry : root) {
    const YAML::Node name = entry.first;  // handles, copied: the iterator's pair is a temporary
    const YAML::Node value = entry.second;
    const ConfigKey* key = find_key(name);
    if (key == nullptr) continue;
    if (!seen.insert(key->name).second) {
      return invalid_data(fmt::format("duplicate field `{}` {}", key->name, position(name.Mark())));
    }
    if (value.IsNull()) continue;
    Status status = std::visit(
        [&](auto member) -> Status {
          using Member = decltype(member);
          if constexpr (std::is_same_v<Member, ConfigKey::TextField>) return read_text(value, key->name, config.*member);
          if constexpr (std::is_same_v<Member, ConfigKey::PortField>) return read_port(value, key->name, config.*member);
          if constexpr (std::is_same_v<Member, ConfigKey::FlagField>) return read_flag(value, key->name, config.*member);
        },
        key->field);
    if (!status.ok()) return std::move(status).error();
  }
  return config;
}

// Where each document of a stream starts; nothing else is kept.
class DocumentStarts : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> marks;

  void OnDocumentStart(const YAML::Mark& mark) override { marks.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Result<Config> parse_config_yaml(std::string_view text) {
  // yaml-cpp reports problems by throwing; they stop here.
  try {
    // Counted with a stop at the second document: yaml-cpp 0.7's LoadAll never returns on a
    // stray "," after the top-level node ("{},"), it keeps adding empty documents.
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    DocumentStarts starts;
    while (starts.marks.size() < 2 && parser.HandleNextDocument(starts)) {
    }
    if (starts.marks.empty()) return invalid_data("no YAML document in the file");
    if (starts.marks.size() > 1) {
      return invalid_data(
          fmt::format("more than one YAML document in the file (the second {})", position(starts.marks[1])));
    }
    const YAML::Node document = YAML::Load(std::string(text));
    if (auto broken = yaml_grammar_error(text)) return *broken;
    return config_from_document(document);
  } catch (const YAML::Exception& e) {
    return invalid_data(fmt::format("{} {}", e.msg, position(e.mark)));
  } catch (const std::exception& e) {
    return invalid_data(e.what());
  }
}

Result<std::string> format_config_yaml(const Config& config) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& key : kConfigKeys) {
      std::visit(
          [&](auto member) {
            const auto& value = config.*member;
            if (!value) return;
            out << YAML::Key << std::string(key.name) << YAML::Value;
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, ConfigKey::TextField>) {
              const TextForm form = text_form(*value);
              if (form.escape_non_ascii) out << YAML::EscapeNonAscii;
              if (form.quoted) out << YAML::DoubleQuoted;
              out << *value;
            } else if constexpr (std::is_same_v<Member, ConfigKey::PortField>) {
              out << static_cast<unsigned>(*value);
            } else {
              out << *value;
            }
          },
          key.field);
    }
    out << YAML::EndMap;
    if (!out.good()) return invalid_data("cannot write the configuration as YAML: " + out.GetLastError());
    // With every key absent this is "{}": an empty file would not load again.
    std::string text = out.c_str();
    text += '\n';
    // Never hand out a text that would not load back as this very record.
    if (!utf8::is_valid(text)) return invalid_data("cannot write the configuration: a value is not valid UTF-8");
    auto reread = parse_config_yaml(text);
    if (!reread.ok() || !(*reread == config)) {
      return invalid_data("cannot write the configuration: the YAML text does not read back the same");
    }
    return text;
  } catch (const std::exception& e) {
    return invalid_data(std::string("cannot write the configuration as YAML: ") + e.what());
  }
}

}  // namespace tevla
