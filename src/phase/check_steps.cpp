/*
 * Checks each phase step without building anything and collects one PhaseError per refused step,
 * tagged with its index, instead of stopping at the first. Transfer steps are judged by
 * prepare_transfer; base-switch steps first by whether their source register encodes into a
 * put-special instruction, then by whether their tile lies inside the topology.
 */
#include <variant>

#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/scalar_words.hpp"

namespace vessik_exchange {

std::vector<PhaseError> check_steps(const Topology& topology, std::span<const PhaseStep> steps) {
  std::vector<PhaseError> refused;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    if (const auto* transfer = std::get_if<TransferStep>(&steps[index])) {
      if (const auto prepared = prepare_transfer(topology, *transfer); !prepared)
        refused.push_back(
            PhaseError{index, transfer->kind, transfer->source, std::nullopt, prepared.error()});
      continue;
    }
    // The same checks, in the same order, as the builder's before it looks at any schedule.
    const auto& base_switch = std::get<BaseSwitchStep>(steps[index]);
    const auto instruction = encode_put_special_m(0xA7, base_switch.source_register);
    if (!instruction)
      refused.push_back(
          PhaseError{index, std::nullopt, base_switch.tile, std::nullopt, instruction.error()});
    else if (base_switch.tile >= topology.tile_count())
      refused.push_back(PhaseError{index, std::nullopt, base_switch.tile, std::nullopt,
                                   ExchangeError::tile(base_switch.tile)});
  }
  return refused;
}

}  // namespace vessik_exchange
