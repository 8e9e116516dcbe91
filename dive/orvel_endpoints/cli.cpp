/*
 * Parses the program's arguments against the option table kOptions; each argument is a long
 * option, a cluster of short letters, or refused. A Parser walks the arguments once, takes each
 * value inline, after '=' or from the next argument that isn't option-like, and hands every option
 * to apply, which counts it, checks its value and fills the CommandLine record. A refusal or help
 * request comes back as a CliExit, which define_cli prints before ending the process; the help
 * text is built from the same table.
 */
#include "dive/orvel_endpoints/cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/platform/process_info.h"
#include "base/text/utf8.h"

namespace orvel_endpoints {
namespace {

constexpr std::string_view kProgramName = "Corvane-dive-local";
constexpr std::string_view kParserVersion = "0.1.0";

// Listed in the order of the rows of kOptions, because run indexes kOptions by an Id and seen_ is
// indexed by it too, so a new option goes into both at the same place.
enum class Id {
  ShowVersion,
  Settings,
  LogFilePath,
  LogLevel,
  LogToStderr,
  SettingsVersion,
  CheckSupport,
  ClientMetadata,
  TlsConfig,
  Client,
  GreedyOrvel,
  Help,
};

// Flag never takes a value, Value must get one, and OptionalValue takes one only when it is inline
// or the next argument isn't option-like.
enum class Arity { Flag, Value, OptionalValue };

// name is the placeholder shown in usage texts and long_form the spelling typed after "--"; they
// differ for show-version, log-to-stderr and tls-config, and only long_form is accepted.
struct OptionSpec {
  Id id;
  std::string_view name;
  char short_form;  // 0 when none
  std::string_view long_form;
  Arity arity;
  bool repeatable;
  std::string_view help;
};

// In the order the parser declares them.
constexpr OptionSpec kOptions[] = {
    {Id::ShowVersion, "show-version", 'v', "version", Arity::Flag, false, ""},
    {Id::Settings, "settings", 0, "settings", Arity::Value, false, ""},
    {Id::LogFilePath, "log-file-path", 'l', "log-file-path", Arity::Value, false,
     "Write log messages to this file"},
    {Id::LogLevel, "log-level", 0, "log-level", Arity::Value, false,
     "The log level (one of Trace, Debug, Info, Warn, Error)"},
    {Id::LogToStderr, "log-to-stderr", 0, "log_to_stderr", Arity::Flag, false, ""},
    {Id::SettingsVersion, "settings-version", 0, "settings-version", Arity::Value, false, ""},
    {Id::CheckSupport, "check-support", 0, "check-support", Arity::Flag, false, ""},
    {Id::ClientMetadata, "client-metadata", 'm', "client-metadata", Arity::Value, true, ""},
    {Id::TlsConfig, "tls-config", 0, "tls_config", Arity::OptionalValue, true, ""},
    {Id::Client, "client", 'c', "client", Arity::Value, false, ""},
    {Id::GreedyOrvel, "greedy-orvel", 0, "greedy-orvel", Arity::Flag, false, ""},
    {Id::Help, "help", 'h', "help", Arity::Flag, false, "Print help"},
};
constexpr size_t kOptionCount = std::size(kOptions);

std::string display(const OptionSpec& option) {
  switch (option.arity) {
    case Arity::Flag: return fmt::format("--{}", option.long_form);
    case Arity::Value: return fmt::format("--{} <{}>", option.long_form, option.name);
    case Arity::OptionalValue: return fmt::format("--{} [<{}>]", option.long_form, option.name);
  }
  return "";
}

const OptionSpec* find_long(std::string_view long_form) {
  for (const auto& option : kOptions) {
    if (option.long_form == long_form) return &option;
  }
  return nullptr;
}

const OptionSpec* find_short(char letter) {
  for (const auto& option : kOptions) {
    if (option.short_form != 0 && option.short_form == letter) return &option;
  }
  return nullptr;
}

// A lone "-" is not option-like, so it can be taken as a value; "-1" is, so "--settings-version
// -1" finds no value while "--settings-version=-1" reaches the number check.
bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-';
}

CliExit refused(const std::string& message) {
  return CliExit{1,
                 fmt::format("error: {}\n\nUsage: {} [OPTIONS] --settings-version "
                             "<settings-version>\nRun with --help for the list of options.\n",
                             message, kProgramName),
                 false};
}

// Unsigned 32-bit decimal with an optional "+", checked digit by digit.
std::expected<uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // Only one "+" is removed; a text of "+" alone then counts as a bad digit, not as empty.
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Accumulated in 64 bits and checked after each digit, so it never overflows: "4294967296"
  // passes every digit but the last, where the value exceeds UINT32_MAX. Leading zeros are
  // accepted.
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

class Parser {
 public:
  std::expected<CommandLine, CliExit> run(std::span<const std::string> args) {
    for (size_t i = 1; i < args.size(); ++i) {
      std::string_view arg = args[i];
      // Advances i past the next argument only when it exists and isn't option-like, so "-l
      // --greedy-orvel" leaves -l without a value instead of taking the flag as its path.
      auto next_value = [&]() -> std::optional<std::string> {
        if (i + 1 < args.size() && !looks_like_option(args[i + 1])) return args[++i];
        return std::nullopt;
      };
      std::optional<CliExit> stop;
      // A bare "--" and a bare "-" fall through to the last branch, as do positional words, and
      // are refused as unexpected arguments.
      if (arg.starts_with("--") && arg.size() > 2) {
        stop = long_option(arg.substr(2), next_value);
      } else if (looks_like_option(arg) && arg != "--") {
        stop = short_options(arg.substr(1), next_value);
      } else {
        stop = refused(fmt::format("unexpected argument '{}'", arg));
      }
      if (stop) return std::unexpected(*stop);
    }
    // Checked only after every argument, so --help anywhere wins over a missing
    // --settings-version, while --version alone does not.
    if (seen_[static_cast<size_t>(Id::SettingsVersion)] == 0) {
      return std::unexpected(
          refused(fmt::format("the required option '{}' was not given",
                              display(kOptions[static_cast<size_t>(Id::SettingsVersion)]))));
    }
    return line_;
  }

 private:
  template <typename Next>
  std::optional<CliExit> long_option(std::string_view body, Next& next_value) {
    std::optional<std::string> attached;
    std::string_view name = body;
    // Splits at the first '=', so "--tls_config=insecure=true" gives the value "insecure=true" and
    // "--settings-version=" gives an empty one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      attached = std::string(body.substr(eq + 1));
    }
    const OptionSpec* option = find_long(name);
    if (option == nullptr) return refused(fmt::format("unknown option '--{}'", name));
    if (option->arity == Arity::Flag) {
      if (attached) {
        return refused(
            fmt::format("the option '{}' takes no value (got '{}')", display(*option), *attached));
      }
      return apply(*option, std::nullopt);
    }
    // For an OptionalValue with nothing inline or after it, attached stays empty and apply records
    // the option without a value.
    if (!attached) attached = next_value();
    return apply(*option, attached);
  }

  // Flags in a cluster are applied in turn; the first letter that takes a value consumes the rest
  // of the argument, so "-vc x" sets version and takes "x" as the client.
  template <typename Next>
  std::optional<CliExit> short_options(std::string_view letters, Next& next_value) {
    for (size_t j = 0; j < letters.size(); ++j) {
      const OptionSpec* option = find_short(letters[j]);
      if (option == nullptr) return refused(fmt::format("unknown option '-{}'", letters[j]));
      if (option->arity == Arity::Flag) {
        if (j + 1 < letters.size() && letters[j + 1] == '=') {
          return refused(fmt::format("the option '{}' takes no value (got '{}')", display(*option),
                                     letters.substr(j + 2)));
        }
        if (auto stop = apply(*option, std::nullopt)) return stop;
        continue;
      }
      // The rest of the argument is the value ("-lfile", "-l=file"), else the next one.
      std::string_view rest = letters.substr(j + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      std::optional<std::string> value;
      // The second test tells "-l=" (an empty value) from "-l" (take the next argument), since
      // both leave rest empty.
      if (!rest.empty() || letters.substr(j + 1).starts_with('=')) {
        value = std::string(rest);
      } else {
        value = next_value();
      }
      return apply(*option, value);
    }
    return std::nullopt;
  }

  // Checks in a fixed order: repeats, then a missing value, then UTF-8, then the option's own
  // parse. Both spellings of an option share one Id, so "-c a --client b" is a repeat.
  std::optional<CliExit> apply(const OptionSpec& option, const std::optional<std::string>& value) {
    auto& count = seen_[static_cast<size_t>(option.id)];
    if (count > 0 && !option.repeatable) {
      return refused(fmt::format("the option '{}' was given more than once", display(option)));
    }
    ++count;
    // Only Value options are refused here, so every case below that dereferences value belongs to
    // a Value option; an OptionalValue may arrive without one.
    if (option.arity == Arity::Value && !value) {
      return refused(fmt::format("the option '{}' needs a value", display(option)));
    }
    auto invalid = [&](std::string_view why) {
      return refused(fmt::format("invalid value '{}' for '{}': {}", *value, display(option), why));
    };
    // Texts other than paths must be UTF-8: they reach JSON and analytics.
    if (value && option.id != Id::LogFilePath && !text::is_valid_utf8(*value)) {
      return refused(fmt::format("the value of '{}' is not valid UTF-8", display(option)));
    }
    switch (option.id) {
      case Id::ShowVersion: line_.show_version = true; break;
      case Id::Settings: line_.settings = *value; break;
      case Id::LogFilePath: line_.log_file_path = std::filesystem::path(*value); break;
      case Id::LogLevel: {
        auto level = logging::parse_level(*value);
        if (!level) {
          return invalid("attempted to convert a string that doesn't match an existing log level");
        }
        line_.log_level = *level;
        break;
      }
      case Id::LogToStderr: line_.log_to_stderr = true; break;
      case Id::SettingsVersion: {
        auto number = parse_u32(*value);
        if (!number) return invalid(number.error());
        line_.settings_version = *number;
        break;
      }
      case Id::CheckSupport: line_.check_support = true; break;
      case Id::ClientMetadata: line_.client_metadata.push_back(*value); break;
      case Id::TlsConfig:
        // Created on first sight so a value-less --tls_config still marks it as given; later
        // values are appended in order.
        if (!line_.tls_config) line_.tls_config.emplace();
        if (value) line_.tls_config->push_back(*value);
        break;
      case Id::Client: line_.client = *value; break;
      case Id::GreedyOrvel: line_.greedy_orvel = true; break;
      // Help ends the parse at once with code 0 on standard output, before the required-option
      // check; later arguments go unparsed.
      case Id::Help: return CliExit{0, cli_help_text(), true};
    }
    return std::nullopt;
  }

  CommandLine line_;
  size_t seen_[kOptionCount] = {};
};

}  // namespace

std::expected<CommandLine, CliExit> parse_command_line(std::span<const std::string> args) {
  return Parser().run(args);
}

std::string cli_help_text() {
  std::string out = fmt::format(
      "{} {}\n\nUsage: {} [OPTIONS] --settings-version "
      "<settings-version>\n\nOptions:\n",
      kProgramName, kParserVersion, kProgramName);
  for (const auto& option : kOptions) {
    std::string head =
        option.short_form != 0 ? fmt::format("  -{}, ", option.short_form) : std::string("      ");
    head += display(option);
    if (option.help.empty()) {
      out += head + "\n";
    } else {
      // Pads the head to 44 columns before the help text: "  -l, --log-file-path <log-file-path>"
      // is 37 characters, so seven spaces and the separator follow it.
      out += fmt::format("{:<44} {}\n", head, option.help);
    }
  }
  return out;
}

CommandLine define_cli() {
  auto args = platform::process_arguments();
  auto parsed = parse_command_line(args);
  if (parsed) return *parsed;
  const CliExit& exit = parsed.error();
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  // std::_Exit flushes no streams, so all of them are flushed here first or the text could be
  // lost.
  std::fflush(nullptr);
  // Nothing has been set up yet that exit hooks would need to end.
  std::_Exit(exit.code);
}

}  // namespace orvel_endpoints
