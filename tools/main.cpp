// vessik-exchange: lists exchange programs, shows the rows of one transfer, builds whole phases
// from phase files and plans host transfers. Text by default, JSON with --json.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "output_files.hpp"
#include "vessik_exchange/version.hpp"

namespace {

using namespace vessik_exchange::tool;

std::string names_of(const std::vector<CLI::App*>& subcommands) {
  std::string names;
  for (std::size_t i = 0; i < subcommands.size(); ++i) {
    if (i > 0) names += i + 1 == subcommands.size() ? " or " : ", ";
    names += subcommands[i]->get_name();
  }
  return names;
}

/// What is wrong with the command line, naming the word at fault. CLI11 checks for a missing
/// subcommand before it looks at the words it could not place, so a misspelt subcommand or an
/// unknown option before it would only get "A subcommand is required".
std::string usage_problem(CLI::App& app, const CLI::ParseError& error, int argc, char** argv,
                          std::string& command) {
  CLI::App* level = &app;
  command = app.get_name();
  for (int i = 1; i < argc; ++i) {
    const auto subcommands = level->get_subcommands({});
    if (subcommands.empty()) break;
    const std::string_view word = argv[i];
    if (word == "--help" || word == "-h" || word == "--version") continue;
    if (word.starts_with('-')) return "unknown option \"" + std::string(word) + "\" for " + command;
    CLI::App* next = nullptr;
    for (CLI::App* subcommand : subcommands)
      if (subcommand->get_name() == word) next = subcommand;
    if (next == nullptr)
      return "unknown subcommand \"" + std::string(word) + "\" for " + command + " (expected " +
             names_of(subcommands) + ")";
    level = next;
    command += " " + next->get_name();
  }
  const auto subcommands = level->get_subcommands({});
  if (!subcommands.empty() && level->get_require_subcommand_min() > 0)
    return (level == &app
                ? std::string("a subcommand is required")
                : "\"" + command.substr(app.get_name().size() + 1) + "\" needs a subcommand") +
           ": " + names_of(subcommands);
  return error.what();
}

int run(int argc, char** argv) {
  CLI::App app{
      "Lists, plans and builds the exchange programs of Vessik tiles.\n"
      "Exit status: 0 on success, 1 when the input is refused, 2 for usage errors.",
      "vessik-exchange"};
  app.require_subcommand(1);
  app.fallthrough(false);
  app.set_version_flag("--version", std::string(vessik_exchange::VERSION_STRING),
                       "Print the version and exit");
  Action action;
  add_list_command(app, action);
  add_plan_command(app, action);
  add_phase_command(app, action);
  add_host_command(app, action);
  add_simulate_command(app, action);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    // --help and --version print to standard output, which must get there.
    const int status = app.exit(success);
    return flush_standard_output() ? status : EXIT_REFUSED;
  } catch (const CLI::ParseError& error) {
    std::string command;
    const std::string problem = usage_problem(app, error, argc, argv, command);
    std::cerr << "vessik-exchange: " << problem << "\nRun '" << command
              << " --help' for more information.\n";
    return EXIT_USAGE;
  }
  if (!action) return EXIT_USAGE;
  const int status = action();
  // Output the subcommand printed but the system did not take is a failure, not a success.
  if (status == 0 && !flush_standard_output()) return EXIT_REFUSED;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const StandardOutput output;
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  } catch (const std::exception& error) {
    return refuse(std::string("internal error: ") + error.what());
  }
}
