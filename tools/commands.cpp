/*
 * Helpers shared by the subcommands. refuse reports a message on standard error and returns the
 * refusal status, and the rest turn decoded listings and raw words into JSON or one line of
 * eight-digit hex.
 */
#include "commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

namespace vessik_exchange::tool {

int refuse(std::string_view message) {
  std::cerr << "vessik-exchange: " << message << '\n';
  return EXIT_REFUSED;
}

nlohmann::ordered_json listing_json(
    std::span<const diagnostic::DecodedPlanInstruction> instructions,
    std::optional<std::size_t> selected) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const auto& instruction = instructions[i];
    nlohmann::ordered_json entry;
    entry["word_offset"] = instruction.word_offset;
    // The address key is written only when the instruction has one, so JSON consumers must allow
    // for it being absent.
    if (instruction.address) entry["address"] = hex(*instruction.address);
    entry["start_cycle"] = instruction.start_cycle;
    entry["end_cycle"] = instruction.end_cycle;
    entry["operation"] = diagnostic::to_string(instruction.operation);
    // Only the instruction at index selected gets the key; with no selection, or one past the end,
    // none is marked.
    if (selected && *selected == i) entry["selected"] = true;
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json words_json(std::span<const std::uint32_t> words) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::uint32_t word : words) list.push_back(hex(word, 8));
  return list;
}

std::string words_text(std::span<const std::uint32_t> words) {
  std::string text;
  for (const std::uint32_t word : words) {
    // A space goes before every word but the first, so the line has no leading or trailing space
    // and is empty when there are no words.
    if (!text.empty()) text += ' ';
    text += hex(word, 8);
  }
  return text;
}

}  // namespace vessik_exchange::tool
