// vessik-exchange: lists exchange programs, shows the rows of one transfer, builds whole phases
// from phase files and plans host transfers. Text by default, JSON with --json.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>

#include "commands.hpp"

int main(int argc, char** argv) {
  using namespace vessik_exchange::tool;
  CLI::App app{
      "Lists, plans and builds the exchange programs of Vessik tiles.\n"
      "Exit status: 0 on success, 1 when the input is refused, 2 for usage errors.",
      "vessik-exchange"};
  app.require_subcommand(1);
  app.fallthrough(false);
  Action action;
  add_list_command(app, action);
  add_plan_command(app, action);
  add_phase_command(app, action);
  add_host_command(app, action);
  add_simulate_command(app, action);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : EXIT_USAGE;
  }
  try {
    return action ? action() : EXIT_USAGE;
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  } catch (const std::exception& error) {
    return refuse(std::string("internal error: ") + error.what());
  }
}
