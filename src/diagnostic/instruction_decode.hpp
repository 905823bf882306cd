// One exchange instruction decoded into a plain value: the decoder's single reading of the
// words, which `decode_operation` turns into a `PlanOperation` and the hot checks read as it is,
// allocating nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange::diagnostic::detail {

/// Which operation a decoded instruction is; `Control` is a PIC or XPIC delay.
enum class InstructionKind : std::uint8_t {
  Delay,
  SetImmediate,
  WriteBase,
  Control,
  Send,
  Sync,
  Return,
  Unknown
};

/// A decoded instruction; only the fields of its kind are meaningful.
struct DecodedInstruction {
  InstructionKind kind = InstructionKind::Unknown;
  /// Cycles the instruction occupies.
  std::uint32_t cycles = 0;
  /// Words it consumed: 2 for a SENDPICP, else 1.
  std::uint8_t consumed = 1;
  /// `WriteBase`: the incoming base.
  bool incoming = false;
  /// `SetImmediate`, `WriteBase`: the register.
  std::uint8_t register_ = 0;
  /// `SetImmediate`: the immediate; `Sync`: the operand; `Unknown`: the word.
  std::uint32_t value = 0;
  /// `Send`: the form, the unscaled operand and the send-control field (none for SENDPIC).
  SendEncoding encoding = SendEncoding::Explicit;
  std::uint32_t raw_operand = 0;
  std::optional<std::uint8_t> send_control;
  /// `Control`: the delay's control; `Send`: the controls it carries (XPIC then PIC for a
  /// SENDPICP).
  std::uint8_t control_count = 0;
  std::array<IncomingControl, 2> controls{};

  /// The carried controls.
  [[nodiscard]] std::span<const IncomingControl> carried() const {
    return std::span(controls).first(control_count);
  }
};

/// Decodes the instruction at `words[offset]` into `out`, which it overwrites whole, with
/// `decode_operation`'s errors; a walk reuses one `out` rather than copying a result out of
/// each call.
[[nodiscard]] inline Result<void> decode_instruction_into(std::span<const std::uint32_t> words,
                                                          std::size_t offset,
                                                          DecodedInstruction& out) {
  constexpr std::uint32_t BASE_WRITE_DURATION = 13;
  constexpr std::uint32_t SPECIAL_INCOMING_BASE = 0xA4;
  if (offset >= words.size()) return fail_schedule("decode offset past the end");
  const std::uint32_t w = words[offset];
  const auto register_field = [w] { return static_cast<std::uint8_t>((w >> 20) & 0xFu); };
  const auto short_send_count = [w] { return ((w >> 21) & 0x3Fu) + 1; };
  const auto send_control_field = [w] { return static_cast<std::uint8_t>(w & 7u); };

  out = DecodedInstruction{};
  const auto single = [&](InstructionKind kind, std::uint32_t cycles) -> Result<void> {
    out.kind = kind;
    out.cycles = cycles;
    return {};
  };
  const auto control = [&](IncomingControl carried, std::uint32_t cycles) {
    out.control_count = 1;
    out.controls[0] = carried;
    return single(InstructionKind::Control, cycles);
  };
  const auto send = [&](SendEncoding encoding, std::uint32_t count, std::uint32_t raw_operand,
                        std::optional<std::uint8_t> send_control) {
    out.encoding = encoding;
    out.raw_operand = raw_operand;
    out.send_control = send_control;
    return single(InstructionKind::Send, count);
  };

  if (w == RET_WORD) return single(InstructionKind::Return, 0);
  if (is_delay(w)) return single(InstructionKind::Delay, (w & 0x7FFFFu) + 1);
  if ((w & 0xFF000000u) == 0x19000000u) {
    out.register_ = register_field();
    out.value = w & 0xFFFFFu;
    return single(InstructionKind::SetImmediate, 1);
  }
  if (is_base_write(w)) {
    out.incoming = (w & 0xFFu) == SPECIAL_INCOMING_BASE;
    out.register_ = register_field();
    return single(InstructionKind::WriteBase, BASE_WRITE_DURATION);
  }
  if (is_delay_pic(w))
    return control(IncomingControl{IncomingControlStream::Pic, w & 0x7FFFFu},
                   ((w >> 19) & 0x7Fu) + 1);
  if (is_delay_xpic(w))
    return control(IncomingControl{IncomingControlStream::Xpic, w & 0x3FFFu},
                   ((w >> 14) & 0xFFFu) + 1);
  if (is_send_control_pair(w)) {
    if (offset + 1 >= words.size()) return fail_schedule("truncated SENDPICP payload");
    const std::uint32_t second = words[offset + 1];
    // The second word has no room for the PIC selector; the first word carries it in bit 27.
    const std::uint32_t pic = ((w >> 27) & 1u) << 18 | (second & 0x3FFFFu);
    out.consumed = 2;
    out.control_count = 2;
    out.controls = {IncomingControl{IncomingControlStream::Xpic, second >> 18},
                    IncomingControl{IncomingControlStream::Pic, pic}};
    return send(SendEncoding::PicPair, short_send_count(), (w >> 3) & 0x3FFFFu,
                send_control_field());
  }
  if (is_send_control(w)) {
    const std::uint32_t selector = (w >> 18) & 3u;
    out.control_count = 1;
    out.controls[0] =
        selector < 2
            ? IncomingControl{IncomingControlStream::Xpic, selector << 13 | (w & 0x1FFFu)}
            : IncomingControl{IncomingControlStream::Pic, (selector - 2) << 18 | (w & 0x3FFFFu)};
    return send(SendEncoding::Pic, short_send_count(), w & 0x3FFFFu, std::nullopt);
  }
  if (is_send(w))
    return send(SendEncoding::Explicit, short_send_count(), (w >> 3) & 0x3FFFFu,
                send_control_field());
  if (is_send_off(w)) {
    const std::uint32_t count = (((w >> 14) & 0x3Fu) << 6 | ((w >> 21) & 0x3Fu)) + 1;
    return send(SendEncoding::Offset, count, (w >> 3) & 0x7FFu, send_control_field());
  }
  if ((w & 0xFFFFFF00u) == 0x41800000u) {
    out.value = w & 0xFFu;
    return single(InstructionKind::Sync, 0);
  }
  out.value = w;
  return single(InstructionKind::Unknown, 0);
}

/// Decodes the instruction at `words[offset]`, with `decode_operation`'s errors.
[[nodiscard]] inline Result<DecodedInstruction> decode_instruction(
    std::span<const std::uint32_t> words, std::size_t offset) {
  DecodedInstruction out;
  VX_TRY(decode_instruction_into(words, offset, out));
  return out;
}

/// The `PlanOperation` of a decoded instruction.
[[nodiscard]] PlanOperation to_plan_operation(const DecodedInstruction& decoded);

}  // namespace vessik_exchange::diagnostic::detail
