// The plan builders behind `Topology`'s member functions; the members forward here so that the
// topology keeps its map in one source and the row layouts live beside their helpers.
#pragma once

#include <cstdint>
#include <span>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::plans {

/// Cycles from a paired receiver's source selection to its format setup, before the receiver's
/// row term (two cycles per row of 64 physical tiles).
inline constexpr std::uint32_t PAIRED_FORMAT_LEAD = 51;
/// Cycles from an ordinary receiver's source selection to its pointer write, before the
/// receiver's row term.
inline constexpr std::uint32_t ORDINARY_POINTER_LEAD = 52;

[[nodiscard]] Result<Plan> build_point_to_point(const Topology& topology,
                                                std::uint16_t sender_logical,
                                                std::uint16_t receiver_logical,
                                                std::uint32_t count);
[[nodiscard]] Result<MulticastPlan> build_multicast(const Topology& topology,
                                                    std::uint16_t sender_logical,
                                                    std::span<const std::uint16_t> receiver_logical,
                                                    std::uint32_t count,
                                                    std::uint32_t schedule_offset,
                                                    bool refuse_unencodable_loopback = true);
[[nodiscard]] Result<MulticastPlan> build_paired_multicast(const Topology& topology,
                                                           std::uint16_t sender_logical,
                                                           std::span<const std::uint16_t> receivers,
                                                           std::uint32_t count);
[[nodiscard]] Result<PlanRow> build_paired_receiver_row(const Topology& topology,
                                                        std::uint16_t sender_logical,
                                                        std::uint16_t receiver_logical,
                                                        std::uint32_t count,
                                                        std::int32_t minimum_double_mux);
[[nodiscard]] Result<bool> build_paired_receiver_is_early(const Topology& topology,
                                                          std::uint16_t receiver_logical,
                                                          std::uint16_t sender_logical);

}  // namespace vessik_exchange::plans
