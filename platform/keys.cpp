// Key decoding: the bytes terminals send, as key, paste and other events.
#include "platform/keys.h"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/paste_marks.h"
#include "platform/utf8.h"

namespace velk::platform {

namespace {

// Longer "sequences" are garbage; they are dropped rather than buffered.
constexpr std::size_t k_max_sequence = 64;

struct Decoded {
  enum class Status { Complete, Incomplete, PasteStart } status = Status::Complete;
  TerminalEvent event = OtherEvent{};
  std::size_t length = 0;
};

Decoded incomplete() { return {Decoded::Status::Incomplete, OtherEvent{}, 0}; }

Decoded key(KeyCode code, std::size_t length, std::uint8_t mods = key_mod::k_none,
            char32_t ch = 0) {
  return {Decoded::Status::Complete, KeyEvent{code, ch, mods, KeyKind::Press}, length};
}

Decoded other(std::size_t length) { return {Decoded::Status::Complete, OtherEvent{}, length}; }

// xterm's modifier parameter is 1 + a bit set: shift 1, alt 2, control 4,
// meta 8 (read as alt).
std::uint8_t xterm_modifiers(long param) {
  if (param <= 1) return key_mod::k_none;
  long bits = param - 1;
  std::uint8_t mods = static_cast<std::uint8_t>(bits & 7);
  if (bits & 8) mods |= key_mod::k_alt;
  return mods;
}

// The modifier field of a CSI u key (kitty keyboard protocol): 1 + shift 1,
// alt 2, control 4, super 8, hyper 16, meta 32, caps lock 64, num lock 128.
// Super and meta are read as alt, as xterm's meta is; the rest count not.
std::uint8_t kitty_modifiers(long param) {
  if (param <= 1) return key_mod::k_none;
  long bits = param - 1;
  std::uint8_t mods = static_cast<std::uint8_t>(bits & 7);
  if (bits & (8 | 32)) mods |= key_mod::k_alt;
  return mods;
}

// The keypad keys that the kitty keyboard protocol reports by numbers of
// their own (from 57399, KP_0, to 57427, KP_BEGIN), as the keys they type.
std::optional<KeyEvent> keypad_key(long code, std::uint8_t mods) {
  constexpr long k_kp_0 = 57399;
  constexpr long k_kp_begin = 57427;
  if (code < k_kp_0 || code > k_kp_begin) return std::nullopt;
  static constexpr std::array<char32_t, 8> k_signs{U'.', U'/', U'*', U'-', U'+', 0, U'=', U','};
  static constexpr std::array<KeyCode, 10> k_moves{
      KeyCode::Left,     KeyCode::Right, KeyCode::Up,  KeyCode::Down,   KeyCode::PageUp,
      KeyCode::PageDown, KeyCode::Home,  KeyCode::End, KeyCode::Insert, KeyCode::Delete};
  const long n = code - k_kp_0;
  if (n < 10) return KeyEvent{KeyCode::Char, static_cast<char32_t>(U'0' + n), mods, KeyKind::Press};
  if (n == 15) return KeyEvent{KeyCode::Enter, 0, mods, KeyKind::Press};
  if (n < 18)
    return KeyEvent{KeyCode::Char, k_signs[static_cast<std::size_t>(n - 10)], mods, KeyKind::Press};
  if (n < 28) return KeyEvent{k_moves[static_cast<std::size_t>(n - 18)], 0, mods, KeyKind::Press};
  return std::nullopt;  // KP_BEGIN: no key of ours
}

KeyEvent key_from_codepoint(long code, std::uint8_t mods) {
  switch (code) {
    case 13:
      return {KeyCode::Enter, 0, mods, KeyKind::Press};
    case 9:
      // Shift+Tab, as terminals that report modified keys send it.
      if (mods & key_mod::k_shift) return {KeyCode::BackTab, 0, mods, KeyKind::Press};
      return {KeyCode::Tab, 0, mods, KeyKind::Press};
    case 27:
      return {KeyCode::Esc, 0, mods, KeyKind::Press};
    case 8:
    case 127:
      return {KeyCode::Backspace, 0, mods, KeyKind::Press};
    default:
      break;
  }
  // Ctrl+[ is Esc, as it is where it comes as the ESC byte.
  if (code == '[' && mods == key_mod::k_control)
    return {KeyCode::Esc, 0, key_mod::k_none, KeyKind::Press};
  if (auto keypad = keypad_key(code, mods)) return *keypad;
  if (code <= 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  return {KeyCode::Char, static_cast<char32_t>(code), mods, KeyKind::Press};
}

// A CSI u key: "code[:shifted[:base]];modifiers[:event]". The shifted key
// is the character typed (a letter's capital with Shift); the base key is
// the key's place on a US layout, which Ctrl+C is found by on any layout.
Decoded csi_u_key(long code, long shifted, long base, long modifiers, long event,
                  std::size_t length) {
  const std::uint8_t mods = kitty_modifiers(modifiers);
  const bool shift = (mods & key_mod::k_shift) != 0;
  if ((mods & key_mod::k_control) && base >= 'a' && base <= 'z') code = base;
  if (shift && shifted > 0) {
    code = shifted;
  } else if (shift && code >= 'a' && code <= 'z') {
    code -= 'a' - 'A';  // with no shifted key reported
  }
  // Private-use numbers stand for keys that type nothing: lock and
  // modifier keys, media keys, F13 and up.
  constexpr long k_functional_first = 57344;
  constexpr long k_functional_last = 63743;
  if (code >= k_functional_first && code <= k_functional_last && !keypad_key(code, mods)) {
    return other(length);
  }
  Decoded d = other(length);
  KeyEvent key = key_from_codepoint(code, mods);
  if (event == 2) key.kind = KeyKind::Repeat;
  if (event == 3) key.kind = KeyKind::Release;
  d.event = key;
  return d;
}

// The parameters of a CSI sequence, separated by ";", each with
// sub-parameters after ":" (kitty); an empty one is -1. No key reads past
// the third parameter or the third sub-parameter, so only those are kept:
// read where the bytes lie, a key allocates nothing.
class CsiParams {
 public:
  explicit CsiParams(std::string_view params) {
    for (auto& param : values_) param.fill(-1);
    std::size_t n = 0;
    std::size_t sub = 0;
    for (char c : params) {
      if (c >= '0' && c <= '9') {
        if (n >= values_.size() || sub >= values_[n].size()) continue;
        long& v = values_[n][sub];
        v = (v < 0 ? 0 : v) * 10 + (c - '0');
        if (v > 0xFFFFFF) v = 0xFFFFFF;
      } else if (c == ';') {
        ++n;
        sub = 0;
      } else if (c == ':') {
        ++sub;
      }
    }
  }
  // Sub-parameter `sub` of parameter `n`, or `fallback` where it is empty
  // or missing.
  [[nodiscard]] long get(std::size_t n, long fallback, std::size_t sub = 0) const {
    const bool kept = n < values_.size() && sub < values_[n].size();
    return kept && values_[n][sub] >= 0 ? values_[n][sub] : fallback;
  }

 private:
  std::array<std::array<long, 3>, 3> values_;
};

// One key from a byte that does not start an escape sequence.
Decoded decode_plain(std::string_view p, std::size_t at) {
  auto b = static_cast<unsigned char>(p[at]);
  using namespace key_mod;
  if (b == 0x0D) return key(KeyCode::Enter, 1);
  // Raw mode leaves LF as what Ctrl+J sends.
  if (b == 0x0A) return key(KeyCode::Char, 1, k_control, U'j');
  if (b == 0x09) return key(KeyCode::Tab, 1);
  if (b == 0x7F || b == 0x08) return key(KeyCode::Backspace, 1);
  if (b == 0x00) return key(KeyCode::Char, 1, k_control, U' ');
  if (b < 0x1B) return key(KeyCode::Char, 1, k_control, U'a' + (b - 1));
  if (b >= 0x1C && b < 0x20) return key(KeyCode::Char, 1, k_control, U'4' + (b - 0x1C));
  if (b < 0x80) return key(KeyCode::Char, 1, k_none, b);
  std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  std::size_t have = p.size() - at;
  if (need > have) {
    bool continuations = true;
    for (std::size_t i = at + 1; i < p.size(); ++i)
      if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) continuations = false;
    if (continuations && b >= 0xC2 && b <= 0xF4) return incomplete();
  }
  std::size_t pos = at;
  char32_t ch = next_scalar(p, pos);
  return key(KeyCode::Char, pos - at, k_none, ch);
}

Decoded decode_csi(std::string_view p) {
  // p starts with ESC [.
  std::size_t i = 2;
  while (i < p.size()) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x7E) return other(i);  // broken sequence: drop what we saw
    ++i;
  }
  if (i >= p.size()) return p.size() > k_max_sequence ? other(p.size()) : incomplete();
  char final_byte = p[i];
  std::string_view params = p.substr(2, i - 2);
  std::size_t length = i + 1;
  if (final_byte == 'M' && params.empty()) {  // X10 mouse: three more bytes
    return p.size() >= length + 3 ? other(length + 3) : incomplete();
  }
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return other(length);  // <, ?, >

  const CsiParams param(params);
  std::uint8_t mods = xterm_modifiers(param.get(1, 1));

  switch (final_byte) {
    case 'A':
      return key(KeyCode::Up, length, mods);
    case 'B':
      return key(KeyCode::Down, length, mods);
    case 'C':
      return key(KeyCode::Right, length, mods);
    case 'D':
      return key(KeyCode::Left, length, mods);
    case 'H':
      return key(KeyCode::Home, length, mods);
    case 'F':
      return key(KeyCode::End, length, mods);
    case 'Z':
      return key(KeyCode::BackTab, length, key_mod::k_shift);
    case 'P':
      return key(KeyCode::F, length, mods, 1);
    case 'Q':
      return key(KeyCode::F, length, mods, 2);
    case 'R':
      return key(KeyCode::F, length, mods, 3);
    case 'S':
      return key(KeyCode::F, length, mods, 4);
    case 'u':
      return csi_u_key(param.get(0, 0), param.get(0, -1, 1), param.get(0, -1, 2), param.get(1, 1),
                       param.get(1, 1, 1), length);
    case '~':
      break;
    default:
      return other(length);  // focus (I, O) and the rest
  }
  long code = param.get(0, 0);
  switch (code) {
    case 1:
    case 7:
      return key(KeyCode::Home, length, mods);
    case 4:
    case 8:
      return key(KeyCode::End, length, mods);
    case 2:
      return key(KeyCode::Insert, length, mods);
    case 3:
      return key(KeyCode::Delete, length, mods);
    case 5:
      return key(KeyCode::PageUp, length, mods);
    case 6:
      return key(KeyCode::PageDown, length, mods);
    case 200:
      return {Decoded::Status::PasteStart, OtherEvent{}, length};
    case 27: {  // xterm modifyOtherKeys: ESC [ 27 ; mods ; code ~
      Decoded d = other(length);
      d.event = key_from_codepoint(param.get(2, 0), mods);
      return d;
    }
    default:
      break;
  }
  static constexpr std::array<std::pair<long, char32_t>, 10> k_function_keys{
      {{11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6}, {18, 7}, {19, 8}, {20, 9}, {21, 10}}};
  for (auto [c, n] : k_function_keys)
    if (c == code) return key(KeyCode::F, length, mods, n);
  if (code == 23) return key(KeyCode::F, length, mods, 11);
  if (code == 24) return key(KeyCode::F, length, mods, 12);
  return other(length);
}

Decoded decode_escape(std::string_view p, bool flushing) {
  // p starts with ESC.
  if (p.size() == 1) return flushing ? key(KeyCode::Esc, 1) : incomplete();
  char c = p[1];
  if (c == '[') {
    Decoded d = decode_csi(p);
    if (d.status != Decoded::Status::Incomplete || !flushing) return d;
    return key(KeyCode::Char, 2, key_mod::k_alt, U'[');
  }
  if (c == 'O') {
    if (p.size() < 3) return flushing ? key(KeyCode::Char, 2, key_mod::k_alt, U'O') : incomplete();
    switch (p[2]) {
      case 'A':
        return key(KeyCode::Up, 3);
      case 'B':
        return key(KeyCode::Down, 3);
      case 'C':
        return key(KeyCode::Right, 3);
      case 'D':
        return key(KeyCode::Left, 3);
      case 'H':
        return key(KeyCode::Home, 3);
      case 'F':
        return key(KeyCode::End, 3);
      case 'M':
        return key(KeyCode::Enter, 3);
      case 'P':
        return key(KeyCode::F, 3, key_mod::k_none, 1);
      case 'Q':
        return key(KeyCode::F, 3, key_mod::k_none, 2);
      case 'R':
        return key(KeyCode::F, 3, key_mod::k_none, 3);
      case 'S':
        return key(KeyCode::F, 3, key_mod::k_none, 4);
      default:
        return other(3);
    }
  }
  if (c == '\x1b') return key(KeyCode::Esc, 1);
  // ESC before a key: that key with Alt.
  Decoded d = decode_plain(p, 1);
  if (d.status == Decoded::Status::Incomplete) {
    return flushing ? key(KeyCode::Esc, 1) : d;
  }
  auto& k = std::get<KeyEvent>(d.event);
  k.modifiers |= key_mod::k_alt;
  d.length += 1;
  return d;
}

// In place: the text only shrinks, so a long paste is not held twice.
void normalize_line_ends(std::string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      text[out++] = '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  pending_.erase(0, head_);
  head_ = 0;
  pending_.append(bytes);
}

void KeyDecoder::hold_paste(std::string_view piece) {
  if (!paste_dropped_) {
    try {
      paste_.append(piece);
      return;
    } catch (const std::bad_alloc&) {
      paste_dropped_ = count_scalars(paste_);
      paste_.clear();
      paste_.shrink_to_fit();
    }
  }
  *paste_dropped_ += count_scalars(piece);
}

bool KeyDecoder::wants_flush() const {
  return !in_paste_ && !rest().empty() && rest()[0] == '\x1b';
}

void KeyDecoder::flush() { flushing_ = true; }

std::optional<TerminalEvent> KeyDecoder::next() {
  for (;;) {
    std::string_view p = rest();
    if (in_paste_) {
      const PasteMarkSplit split = split_at_paste_mark(p, PasteMarks::End);
      hold_paste(split.text);
      // Past the end marker, or up to a tail that may be the start of it.
      head_ += split.text.size() + split.mark.size();
      if (split.mark.empty()) {
        flushing_ = false;
        return std::nullopt;
      }
      in_paste_ = false;
      PasteEvent event;
      normalize_line_ends(paste_);
      event.text = std::exchange(paste_, {});
      event.dropped = paste_dropped_.value_or(0);
      paste_dropped_.reset();
      return event;
    }
    if (p.empty()) {
      flushing_ = false;
      return std::nullopt;
    }
    Decoded d = p[0] == '\x1b' ? decode_escape(p, flushing_) : decode_plain(p, 0);
    if (d.status == Decoded::Status::Incomplete) {
      if (!flushing_) return std::nullopt;
      // A cut UTF-8 character at a quiet moment: give up on its bytes.
      d = {Decoded::Status::Complete, KeyEvent{KeyCode::Char, k_replacement_char}, p.size()};
    }
    head_ += d.length;
    if (d.status == Decoded::Status::PasteStart) {
      in_paste_ = true;
      continue;
    }
    return d.event;
  }
}

}  // namespace velk::platform
