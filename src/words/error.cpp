/*
 * Renders an ExchangeError as text. operator<< visits the error's held alternative with Renderer,
 * which writes the alternative's name followed by its payload, if it has one. to_string collects
 * that same output through a string stream.
 */
#include "vessik_exchange/error.hpp"

#include <ostream>
#include <sstream>

namespace vessik_exchange {
namespace {

struct Renderer {
  std::ostream& out;
  void operator()(const ExchangeError::ValidationBudgetExceeded&) const {
    out << "ValidationBudgetExceeded";
  }
  void operator()(const ExchangeError::Tile& e) const { out << "Tile(" << e.tile << ')'; }
  void operator()(const ExchangeError::DuplicateTile&) const { out << "DuplicateTile"; }
  void operator()(const ExchangeError::Count& e) const { out << "Count(" << e.count << ')'; }
  void operator()(const ExchangeError::ReceiverSet&) const { out << "ReceiverSet"; }
  void operator()(const ExchangeError::Schedule& e) const {
    // The message is written between double quotes without escaping, so a quote inside it is
    // printed as it is.
    out << "Schedule(\"" << e.message.view() << "\")";
  }
  void operator()(const ExchangeError::PlanOffsetRange& e) const {
    out << "PlanOffsetRange { cycles: " << e.cycles << ", maximum: " << e.maximum << " }";
  }
  void operator()(const ExchangeError::Address& e) const { out << "Address(" << e.address << ')'; }
  void operator()(const ExchangeError::HostPacket&) const { out << "HostPacket"; }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  std::visit(Renderer{out}, error.value());
  return out;
}

// This goes through operator<<, so the string matches what a stream would receive.
std::string to_string(const ExchangeError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

}  // namespace vessik_exchange
