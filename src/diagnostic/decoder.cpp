// Decoding of exchange program words back into typed operations, and their text forms.
#include <ostream>
#include <string>
#include <variant>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "diagnostic/instruction_decode.hpp"
#include "vessik_exchange/detail/assert.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange::diagnostic {

// Maps each kind onto its `PlanOperation` alternative and reads only the fields that kind sets. A
// `Control` becomes the carried `IncomingControl` itself, which is one of the alternatives.
// `Unknown` leaves the switch and keeps the raw word.
PlanOperation detail::to_plan_operation(const DecodedInstruction& decoded) {
  switch (decoded.kind) {
    case InstructionKind::Delay:
      return PlanOperation::Delay{};
    case InstructionKind::SetImmediate:
      return PlanOperation::SetImmediate{decoded.register_, decoded.value};
    case InstructionKind::WriteBase:
      return PlanOperation::WriteBase{decoded.incoming, decoded.register_};
    case InstructionKind::Control:
      return decoded.controls[0];
    case InstructionKind::Send: {
      // `carried()` spans only the first `control_count` entries, so a plain send yields no
      // controls, a SENDPIC one and a SENDPICP two (XPIC, then PIC).
      const auto carried = decoded.carried();
      // For a send, `cycles` is the send count that the decoder set, and it fills the field that
      // the writer prints as "words".
      return PlanOperation::Send{decoded.encoding, decoded.cycles, decoded.raw_operand,
                                 decoded.send_control,
                                 std::vector<IncomingControl>(carried.begin(), carried.end())};
    }
    case InstructionKind::Sync:
      // The decoder masks a sync operand to 8 bits, so this narrowing loses nothing.
      return PlanOperation::Sync{static_cast<std::uint8_t>(decoded.value)};
    case InstructionKind::Return:
      return PlanOperation::Return{};
    case InstructionKind::Unknown:
      break;
  }
  // Reached for `Unknown` and for any kind value outside the enumerators; for `Unknown`, `value`
  // holds the whole undecoded word.
  return PlanOperation::Unknown{decoded.value};
}

// Decode errors (an offset past the end, a SENDPICP missing its second word) pass through
// unchanged. `consumed` tells the caller how far to advance: 2 words for a SENDPICP, 1 otherwise.
Result<DecodedOperation> decode_operation(std::span<const std::uint32_t> words,
                                          std::size_t offset) {
  VX_TRY_ASSIGN(const detail::DecodedInstruction decoded,
                detail::decode_instruction(words, offset));
  return DecodedOperation{detail::to_plan_operation(decoded), decoded.cycles, decoded.consumed};
}

std::ostream& operator<<(std::ostream& out, IncomingControlStream stream) {
  switch (stream) {
    case IncomingControlStream::Pic:
      return out << "Pic";
    case IncomingControlStream::Xpic:
      return out << "Xpic";
  }
  // A value no enumerator names (a cast or a corrupted byte) still renders.
  return out << "IncomingControlStream(" << static_cast<unsigned>(stream) << ')';
}

// The stream is printed through the enum operator above, so an unnamed stream value still shows
// its number.
std::ostream& operator<<(std::ostream& out, const IncomingControl& control) {
  debug::Struct(out, "IncomingControl")
      .field("stream", control.stream)
      .field("value", control.value)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return out << "Explicit";
    case SendEncoding::Offset:
      return out << "Offset";
    case SendEncoding::Pic:
      return out << "Pic";
    case SendEncoding::PicPair:
      return out << "PicPair";
  }
  // As with the stream enum, an out-of-range encoding prints as its number instead of being
  // dropped.
  return out << "SendEncoding(" << static_cast<unsigned>(encoding) << ')';
}

namespace {

// One overload per alternative of the operation's variant. `std::visit` picks the overload by the
// held type, so a new alternative without an overload does not compile.
struct OperationWriter {
  std::ostream& out;
  void operator()(const PlanOperation::Delay&) const { out << "Delay"; }
  void operator()(const PlanOperation::SetImmediate& op) const {
    debug::Struct(out, "SetImmediate")
        .field("register", op.register_)
        .field("value", op.value)
        .finish();
  }
  void operator()(const PlanOperation::WriteBase& op) const {
    debug::Struct(out, "WriteBase")
        .field("incoming", op.incoming)
        .field("register", op.register_)
        .finish();
  }
  void operator()(const IncomingControl& control) const {
    // Prints the struct form inside an extra `IncomingControl(...)` wrapper, so the name appears
    // twice.
    out << "IncomingControl(" << control << ')';
  }
  void operator()(const PlanOperation::Send& op) const {
    debug::Struct(out, "Send")
        .field("encoding", op.encoding)
        .field("words", op.words)
        .field("raw_operand", op.raw_operand)
        .field("send_control", op.send_control)
        .field("controls", op.controls)
        .finish();
  }
  void operator()(const PlanOperation::Sync& op) const {
    // The cast makes the 8-bit operand print as a number rather than as a character.
    out << "Sync(" << static_cast<unsigned>(op.operand) << ')';
  }
  void operator()(const PlanOperation::Return&) const { out << "Return"; }
  void operator()(const PlanOperation::Unknown& op) const { out << "Unknown(" << op.word << ')'; }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const PlanOperation& operation) {
  std::visit(OperationWriter{out}, operation.value());
  return out;
}

// The operation field is printed through the `PlanOperation` operator, so each nested alternative
// appears in its visitor form.
std::ostream& operator<<(std::ostream& out, const DecodedOperation& decoded) {
  debug::Struct(out, "DecodedOperation")
      .field("operation", decoded.operation)
      .field("cycles", decoded.cycles)
      .field("consumed", decoded.consumed)
      .finish();
  return out;
}

// Every `to_string` goes through the matching stream operator, so the string and the streamed text
// are the same.
std::string to_string(IncomingControlStream stream) {
  return debug::stream_to_string(stream);
}
std::string to_string(const IncomingControl& control) {
  return debug::stream_to_string(control);
}
std::string to_string(SendEncoding encoding) {
  return debug::stream_to_string(encoding);
}
std::string to_string(const PlanOperation& operation) {
  return debug::stream_to_string(operation);
}
std::string to_string(const DecodedOperation& decoded) {
  return debug::stream_to_string(decoded);
}

}  // namespace vessik_exchange::diagnostic
