// Phase files (the JSON a compiler writes to describe one exchange phase) and the programs JSON
// the tool writes for a built phase. The format is described in docs/phase-file.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::tool {

/// Larger inputs are refused before they are read.
inline constexpr std::size_t MAX_INPUT_BYTES = std::size_t{256} << 20;

/// A phase as a file describes it.
struct PhaseFile {
  std::string topology = "arvel";
  std::vector<PhaseStep> steps;
  bool defer_validation = false;
  std::optional<std::uint64_t> validation_budget;
  PlacementOrder order = PlacementOrder::Scheduled;

  [[nodiscard]] PhaseOptions options() const {
    PhaseOptions options;
    options.order = order;
    options.defer_validation = defer_validation;
    options.validation_budget = validation_budget;
    return options;
  }

  bool operator==(const PhaseFile&) const = default;
};

/// Why a phase file was refused, and where.
struct PhaseFileError {
  /// A JSON pointer to the offending value (`/steps/3/multicast/words`), `line L, column C`
  /// for a syntax error, or empty when the whole file is at fault.
  std::string where;
  std::string message;

  bool operator==(const PhaseFileError&) const = default;
};

/// `/steps/3/multicast/words: expected ...`.
[[nodiscard]] std::string to_string(const PhaseFileError& error);

/// The topology called `name`, if the library has one by that name.
[[nodiscard]] std::optional<Topology> topology_named(std::string_view name);

/// Reads a phase file in one pass, without building a document. Refuses text above
/// `MAX_INPUT_BYTES`, bad JSON (anything after the document but white space included), duplicate
/// or unknown keys, missing fields (a transfer names its send address and one receive address
/// per receiver), values of the wrong type or out of their field's range, and unknown
/// topologies. Whether the library accepts the steps is left to the library.
[[nodiscard]] std::expected<PhaseFile, PhaseFileError> parse_phase_file(std::string_view text);

/// The phase file text of `file`, one step per line; `parse_phase_file` reads it back equal.
[[nodiscard]] std::string format_phase_file(const PhaseFile& file);

/// Version of the programs JSON, raised when a field changes meaning or goes away.
inline constexpr unsigned PROGRAMS_FORMAT_VERSION = 1;

/// Streams the programs JSON of a phase built from `file`: event horizon, every tile's program
/// and every step as placed. `phase.steps` must come from `file.steps`.
void write_phase_programs(std::ostream& out, const Topology& topology, const PhaseFile& file,
                          const Phase& phase);

/// `write_phase_programs` into a string.
[[nodiscard]] std::string format_phase_programs(const Topology& topology, const PhaseFile& file,
                                                const Phase& phase);

/// The name of a step's kind in phase files: `multicast`, `point_to_point`, `paired` or
/// `base_switch`.
[[nodiscard]] std::string_view step_kind_name(const PhaseStep& step);

/// A refused phase in the file's words: `step 3 (point_to_point from tile 2 to 7): Count(0)`.
[[nodiscard]] std::string phase_error_text(const PhaseError& error);

}  // namespace vessik_exchange::tool
