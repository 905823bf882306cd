// plan: the nine-word rows of one transfer, each with its listing.
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.hpp"
#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::tool {
namespace {

// Filled by CLI11 while parsing, and read later by the action that the subcommand's callback
// stores.
struct PlanOptions {
  TransferKind kind = TransferKind::Multicast;
  std::uint16_t source = 0;
  // Receivers in command-line order. For point-to-point, the callback copies the single receiver
  // here, so later code reads every kind through this list.
  std::vector<std::uint16_t> receivers;
  /// The receiver of a point-to-point transfer.
  std::uint16_t receiver = 0;
  // Words per receiver, or 64-bit items per receiver for a paired transfer, following which option
  // was registered.
  std::uint32_t count = 0;
  // Read only for a multicast; the other kinds never register --offset.
  std::uint32_t offset = 0;
  bool json = false;
};

// One row to print: role is "sender" or "receiver", with the tile it runs on and its planned
// words.
struct Row {
  std::string role;
  std::uint16_t tile = 0;
  PlanRow words{};
};

// Joins tile numbers with ", ". An empty span gives an empty string.
std::string tiles_text(std::span<const std::uint16_t> tiles) {
  std::string text;
  for (const std::uint16_t tile : tiles) text += (text.empty() ? "" : ", ") + std::to_string(tile);
  return text;
}

/// The transfer as the library plans it; a point-to-point receiver row in its executable form.
Result<std::pair<std::vector<Row>, std::optional<TransferRoute>>> plan_rows(
    const Topology& topology, const PlanOptions& options) {
  std::vector<Row> rows;
  if (options.kind == TransferKind::PointToPoint) {
    // Point-to-point reads only the first receiver. Its receiver row is finalized against the
    // source before listing, while multicast rows are listed as planned.
    auto plan = topology.point_to_point(options.source, options.receivers.front(), options.count);
    if (!plan) return std::unexpected(plan.error());
    auto receiver = topology.finalize_point_receiver_logical(plan->receiver, options.source);
    if (!receiver) return std::unexpected(receiver.error());
    rows.push_back({"sender", options.source, plan->sender});
    rows.push_back({"receiver", options.receivers.front(), *receiver});
    // The route comes back with the rows so that run_plan can show the tiles reserved while the
    // sender row runs.
    return std::pair{std::move(rows), plan->route()};
  }
  // Only a multicast passes the schedule offset; paired multicast has no offset parameter here.
  auto plan =
      options.kind == TransferKind::Multicast
          ? topology.multicast(options.source, options.receivers, options.count, options.offset)
          : topology.paired_multicast(options.source, options.receivers, options.count);
  if (!plan) return std::unexpected(plan.error());
  rows.push_back({"sender", options.source, plan->sender});
  // Plan rows pair with the given tiles by position, bounded by the shorter list.
  for (std::size_t i = 0; i < plan->receivers.size() && i < options.receivers.size(); ++i)
    rows.push_back({"receiver", options.receivers[i], plan->receivers[i]});
  return std::pair{std::move(rows), plan->route()};
}

int run_plan(const PlanOptions& options) {
  // Plans always use the arvel topology, with no phase file involved.
  const Topology topology = Topology::arvel();
  // The request summary is built before planning, so a refusal and the text output both start with
  // the same description of the transfer.
  std::ostringstream what;
  what << transfer_kind_text(options.kind) << " from tile " << options.source << " to "
       << tiles_text(options.receivers) << ": " << options.count
       << (options.kind == TransferKind::Paired64 ? " 64-bit items" : " words");
  if (options.kind == TransferKind::Multicast) what << ", schedule offset " << options.offset;

  const auto planned = plan_rows(topology, options);
  if (!planned) return refuse(what.str() + ": " + to_string(planned.error()));
  const auto& [rows, route] = *planned;

  // Both outputs are collected first and printed only at the end, so a row that cannot be listed
  // leaves standard output empty.
  nlohmann::ordered_json out;
  std::ostringstream text;
  text << what.str() << '\n';
  if (options.json) {
    out["kind"] = transfer_kind_text(options.kind);
    out["source"] = options.source;
    out["receivers"] = options.receivers;
    out["count"] = options.count;
    if (options.kind == TransferKind::Multicast) out["schedule_offset"] = options.offset;
    // An absent route gives an empty array, so the reserved key is always present in the JSON.
    out["reserved"] = route ? route->reserved() : std::vector<std::uint16_t>{};
    out["rows"] = nlohmann::ordered_json::array();
  } else if (route && !route->reserved().empty()) {
    text << "reserved while the sender row runs: " << tiles_text(route->reserved()) << '\n';
  }
  for (const Row& row : rows) {
    // Each row is listed on its own with no extra context. The result supplies the event cycle
    // count and the instructions printed under the row.
    const auto listing = diagnostic::diagnose_plan_program(row.words, std::nullopt);
    if (!listing)
      return refuse("cannot list the " + row.role + " row of tile " + std::to_string(row.tile) +
                    ": " + to_string(listing.error()));
    // The physical tile number is printed only when the topology returns one for this logical
    // tile.
    const auto physical = topology.physical(row.tile);
    if (options.json) {
      nlohmann::ordered_json entry;
      entry["role"] = row.role;
      entry["tile"] = row.tile;
      if (physical) entry["physical"] = *physical;
      entry["words"] = words_json(row.words);
      entry["event_cycles"] = listing->event_cycles;
      entry["instructions"] = listing_json(listing->instructions);
      out["rows"].push_back(std::move(entry));
      continue;
    }
    text << '\n' << row.role << ", tile " << row.tile;
    if (physical) text << " (physical " << *physical << ')';
    text << ", " << listing->event_cycles << " cycles\n"
         << "words: " << words_text(row.words) << '\n'
         << listing->render();
  }
  if (options.json)
    std::cout << out.dump(2) << '\n';
  else
    std::cout << text.str();
  return 0;
}

void add_transfer(CLI::App& plan, Action& action, const std::string& name,
                  const std::string& description, TransferKind kind) {
  // Shared ownership keeps the options alive after this function returns, for both the parser
  // bindings and the stored action.
  auto options = std::make_shared<PlanOptions>();
  options->kind = kind;
  CLI::App* sub = plan.add_subcommand(name, description);
  add_number(*sub, "--from", options->source, "Sending tile (logical)")->required();
  if (kind == TransferKind::PointToPoint) {
    add_number(*sub, "--to", options->receiver, "Receiving tile (logical)")->required();
  } else {
    add_number_list(*sub, "--to", options->receivers,
                    kind == TransferKind::Paired64
                        ? "Receiving tiles (logical), both tiles of every pair"
                        : "Receiving tiles (logical), comma-separated")
        ->required();
  }
  if (kind == TransferKind::Paired64) {
    add_number(*sub, "--items", options->count, "64-bit items each receiver takes")->required();
  } else {
    add_number(*sub, "--words", options->count, "Words each receiver takes")->required();
  }
  if (kind == TransferKind::Multicast)
    add_number(*sub, "--offset", options->offset, "Schedule offset the rows are delayed by");
  sub->add_flag("--json", options->json, "Write JSON");
  // Runs after parsing. It copies the point-to-point receiver into receivers and stores an action
  // that runs the plan later, rather than running it during parsing.
  sub->callback([&action, options] {
    if (options->kind == TransferKind::PointToPoint) options->receivers = {options->receiver};
    action = [options] { return run_plan(*options); };
  });
}

}  // namespace

void add_plan_command(CLI::App& app, Action& action) {
  CLI::App* plan = app.add_subcommand(
      "plan",
      "Show the rows of one transfer on the arvel topology, each with its listing.\n"
      "A point-to-point receiver row is shown in its executable form.");
  // Exactly one of multicast, p2p or paired must follow plan.
  plan->require_subcommand(1);
  add_transfer(*plan, action, "multicast", "Rows of a multicast", TransferKind::Multicast);
  add_transfer(*plan, action, "p2p", "Rows of a point-to-point transfer",
               TransferKind::PointToPoint);
  add_transfer(*plan, action, "paired", "Rows of a paired 64-bit multicast",
               TransferKind::Paired64);
}

}  // namespace vessik_exchange::tool
