// The subcommands of vessik-exchange and what they share: exit statuses, number options,
// messages and the JSON form of a listing.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "numbers.hpp"
#include "vessik_exchange/diagnostics.hpp"

namespace vessik_exchange::tool {

inline constexpr int EXIT_REFUSED = 1;
inline constexpr int EXIT_USAGE = 2;

/// What the chosen subcommand runs once the command line is parsed; returns the exit status.
using Action = std::function<int()>;

void add_list_command(CLI::App& app, Action& action);
void add_plan_command(CLI::App& app, Action& action);
void add_phase_command(CLI::App& app, Action& action);
void add_host_command(CLI::App& app, Action& action);
void add_simulate_command(CLI::App& app, Action& action);

/// Prints `vessik-exchange: message` on standard error and returns `EXIT_REFUSED`.
int refuse(std::string_view message);

namespace detail {
template <typename T>
struct NumberOf {
  using type = T;
};
template <typename T>
struct NumberOf<std::optional<T>> {
  using type = T;
};

template <typename T>
T parse_option(const std::string& name, const std::string& text) {
  const auto value = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!value)
    throw CLI::ValidationError(name, "\"" + text + "\" is not a number from 0 to " +
                                         std::to_string(std::numeric_limits<T>::max()) +
                                         " (decimal or 0x hex)");
  return static_cast<T>(*value);
}
}  // namespace detail

/// An option taking one unsigned number, decimal or 0x hex, range-checked for its type; the
/// target may be a `std::optional` for an option that may be absent.
template <typename Target>
CLI::Option* add_number(CLI::App& app, const std::string& name, Target& target,
                        const std::string& help) {
  using Number = typename detail::NumberOf<Target>::type;
  const std::string label = name.substr(0, name.find(','));
  return app
      .add_option_function<std::string>(
          name,
          [&target, label](const std::string& text) {
            target = detail::parse_option<Number>(label, text);
          },
          help)
      ->type_name("N");
}

/// An option taking a comma-separated list of numbers.
template <typename T>
CLI::Option* add_number_list(CLI::App& app, const std::string& name, std::vector<T>& target,
                             const std::string& help) {
  const std::string label = name.substr(0, name.find(','));
  return app
      .add_option_function<std::vector<std::string>>(
          name,
          [&target, label](const std::vector<std::string>& texts) {
            target.clear();
            for (const std::string& text : texts)
              target.push_back(detail::parse_option<T>(label, text));
          },
          help)
      ->delimiter(',')
      ->type_name("N,...");
}

/// Instructions of a listing as JSON objects, with `selected` set on the one at `selected`.
[[nodiscard]] nlohmann::ordered_json listing_json(
    std::span<const diagnostic::DecodedPlanInstruction> instructions,
    std::optional<std::size_t> selected = std::nullopt);

/// Words as `0x` hex strings of eight digits.
[[nodiscard]] nlohmann::ordered_json words_json(std::span<const std::uint32_t> words);

/// Words as one line of `0x` hex, separated by spaces.
[[nodiscard]] std::string words_text(std::span<const std::uint32_t> words);

}  // namespace vessik_exchange::tool
