// libFuzzer target for what a hook command shows of its secrets. Most
// inputs build a command: a known secret, quoted piece by piece the ways a
// shell reads (bare with backslashes, '…', "…", $'…' with escapes, line
// continuations, empty quotes), given to a password option, a variable or
// a program that takes one, maybe after a comment, maybe run by a command
// ("bash -c '…'", "ssh h \"…\"", a here-document given to a shell, env
// -S'…', ssh's ProxyCommand, an alias, "$(…)" or "`…`" in double quotes,
// the WORD of a "${NAME:-WORD}" in double quotes; four times at most).
// What is shown must hold no byte of the secret in any word at any depth
// the shell reads it, and must keep what stands before and after the
// secret as written. The other inputs are a command as they are: the word
// reader's pieces cover it, a word's characters come from inside it, and
// the redaction runs under the sanitizers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/redact.h"
#include "runtime/shell_words.h"

namespace {

using namespace velk::runtime;

void check(bool ok, std::string_view what, std::string_view command) {
  if (ok) return;
  std::fprintf(stderr, "%.*s:\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(command.size()), command.data());
  std::abort();
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What stands before a secret and after it.
struct Shape {
  std::string_view before;
  std::string_view after;
};

constexpr Shape k_shapes[] = {
    {"deploy --password=", " --user bob"},
    {"deploy --password ", " --user bob"},
    {"deploy --passWord=", " -v"},
    {"keytool -list -storepass ", " -keystore ks.jks"},
    {"PGPASSWORD=", " psql -h db"},
    {"DB_PASS+=", " ./run"},
    {"sshpass -p ", " ssh -p 22 h"},
    {"sshpass -p", " ssh h"},
    {"mysql -uroot -p", " app"},
    {"curl -u bob:", " https://h/x"},
    {"curl --user=bob:", " https://h/x"},
    {"redis-cli -h h -a ", " ping"},
    {"zip -r -P ", " out.zip d"},
    {"htpasswd -b .htpasswd ann ", ""},
    {"smbclient //h/share ", " -U ann"},
    {"ssh-keygen -f k -N ", " -q"},
    {"openssl rsa -in k.pem -passin pass:", " -out k2.pem"},
    {"deploy --PASSword ", " --user bob"},
    {"gpg --batch --PASSphrase ", " -d f.gpg"},
    {"dd bs=$((1<<20)) count=1\nPGPASSWORD=", " psql -h db"},
};

// The secret's bytes: Q and Z, which nothing else here holds, and what
// quoting must take care of.
constexpr std::string_view k_secret_bytes = "QZQZQZ '\"\\$;#&|()<>`x:=,.-*\t";

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `piece` written in one of the shell's ways, chosen by `style`.
std::string quoted(std::string_view piece, std::uint8_t style) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  switch (style % 5) {
    case 0:  // bare, a backslash before all but letters and digits
      for (const char c : piece) {
        if (!is_plain(c)) out += '\\';
        out += c;
      }
      return out;
    case 1:  // '…', a quote written as '\''
      out = "'";
      for (const char c : piece) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    case 2:  // "…"
      out = "\"";
      for (const char c : piece) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
      }
      return out + "\"";
    case 3: {  // $'…', bytes as hex, octal or themselves
      out = "$'";
      std::uint8_t way = style / 5;
      for (const char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        if (way % 3 == 0) {
          out += "\\x";
          out += k_hex[byte >> 4];
          out += k_hex[byte & 15];
        } else if (way % 3 == 1) {
          out += '\\';
          out += static_cast<char>('0' + (byte >> 6));
          out += static_cast<char>('0' + ((byte >> 3) & 7));
          out += static_cast<char>('0' + (byte & 7));
        } else {
          if (c == '\'' || c == '\\') out += '\\';
          out += c;
        }
        way = static_cast<std::uint8_t>(way / 3 + 1);
      }
      return out + "'";
    }
    default:  // a backslash before every byte
      for (const char c : piece) {
        out += '\\';
        out += c;
      }
      return out;
  }
}

// A command as written inside "bash -c '…'" and the like, and what opens
// and closes it there: a quoted word, a here-document given to a shell
// (its delimiter quoted or not), env's -S glued to it, ssh's ProxyCommand,
// an alias's value.
struct RunBy {
  enum class Quoting { single, double_, here, literal_here, own, backquoted };
  std::string open;
  std::string close;
  Quoting quoting = Quoting::single;

  // A here-document, and a "$(…)", a "`…`" or a "${…}" in double quotes,
  // are read as commands only as a command's own, so each is the outermost
  // way when it is one.
  RunBy(std::uint8_t way, bool outermost) {
    static constexpr struct {
      std::string_view open;
      std::string_view close;
      Quoting quoting;
    } k_ways[] = {
        {"bash -c '", "'", Quoting::single},
        {"sh -c \"", "\"", Quoting::double_},
        {"ssh h \"", "\"", Quoting::double_},
        {"sudo sh -c '", "'", Quoting::single},
        {"env -S'", "'", Quoting::single},
        {"ssh -o \"ProxyCommand=", " -W %h:%p j\" h", Quoting::double_},
        {"alias s='", "'; s", Quoting::single},
        {"bash <<EOF\n", "\nEOF", Quoting::here},
        {"ssh h <<'EOF'\n", "\nEOF\necho done", Quoting::literal_here},
        {"echo \"$(", ")\"", Quoting::own},
        {"echo \"`", "`\"", Quoting::backquoted},
        {"sh -c \"${C:-\"", "\"}\"", Quoting::double_},
    };
    const auto& chosen = k_ways[way % (std::size(k_ways) - (outermost ? 0 : 5))];
    open = chosen.open;
    close = chosen.close;
    quoting = chosen.quoting;
  }

  [[nodiscard]] std::string inside(std::string_view command) const {
    std::string out;
    for (const char c : command) {
      if (quoting == Quoting::single && c == '\'') {
        out += "'\\''";
        continue;
      }
      const bool special = c == '\\' || c == '$' || c == '`';
      if (quoting == Quoting::backquoted && (c == '\\' || c == '`')) out += '\\';
      if ((quoting == Quoting::double_ && (special || c == '"')) || (quoting == Quoting::here && special)) {
        out += '\\';
      }
      out += c;
    }
    return out;
  }
};

// Whether `command`, or a word or a here-document of it, or of one read
// again as a command (to `depth`), holds Q or Z.
bool shows_the_secret(std::string_view command, int depth) {
  if (command.find_first_of("QZ") != std::string_view::npos) return true;
  const ShellText read = read_shell_text(command);
  const auto shows = [&](const ShellWord& word) {
    const std::string_view value = read.value(word);
    return value.find_first_of("QZ") != std::string_view::npos ||
           (depth > 0 && shows_the_secret(value, depth - 1));
  };
  return std::ranges::any_of(read.words, shows) ||
         std::ranges::any_of(read.here_documents, [&](const HereDocument& here) { return shows(here.body); });
}

void secret_in_a_command(Bytes& bytes) {
  const Shape& shape = k_shapes[bytes.next() % std::size(k_shapes)];
  const std::uint8_t around = bytes.next();
  std::string written = quoted("Q", bytes.next());
  for (std::size_t pieces = 0; !bytes.empty() && pieces < 12; ++pieces) {
    const std::uint8_t length = static_cast<std::uint8_t>(1 + bytes.next() % 3);
    std::string piece;
    for (std::uint8_t k = 0; k < length; ++k) {
      piece += k_secret_bytes[bytes.next() % k_secret_bytes.size()];
    }
    const std::uint8_t between = bytes.next();
    if (between % 7 == 0) written += "\\\n";
    if (between % 11 == 1) written += between & 0x80 ? "''" : "\"\"";
    written += quoted(piece, bytes.next());
  }
  // What stands before the secret and after it, as the command has it.
  std::string before;
  if (around & 0x10) before = "echo done # it's ok\n";
  if (around & 0x20) before += "echo 'a b' && ";
  before += shape.before;
  // A line continuation between an option and its value.
  if (shape.before.ends_with(' ') && around % 5 == 0) before += "\\\n  ";
  std::string after(shape.after);
  const int depth = (around >> 6) % 3 + ((around & 0x08) != 0 ? 2 : 0);
  for (int level = 0; level < depth; ++level) {
    const RunBy run(bytes.next(), level + 1 == depth);
    before = run.open + run.inside(before);
    written = run.inside(written);
    after = run.inside(after) + run.close;
  }
  const std::string command = before + written + after;
  const std::string shown = redact_command_secrets(command);
  check(!shows_the_secret(shown, depth + 1), "the secret shows", command);
  check(shown.find("<redacted>") != std::string::npos, "nothing hidden", command);
  check(shown.size() >= before.size() + after.size() && shown.starts_with(before) &&
            shown.ends_with(after),
        "what stands around the secret changed", command);
}

void any_command(std::string_view text) {
  const ShellText read = read_shell_text(text);
  std::size_t at = 0;
  for (const ShellPiece& piece : read.pieces) {
    check(piece.text.start == at && piece.text.end > at, "pieces leave a gap", text);
    at = piece.text.end;
  }
  check(at == text.size(), "pieces stop short", text);
  // A word's bytes, and a here-document's, come from inside it, in order.
  std::vector<TextSpan> spans;
  const auto from_inside = [&](const ShellWord& word) {
    const std::size_t size = word.chars.end - word.chars.start;
    for (std::size_t k = word.chars.start; k < word.chars.end; ++k) {
      const TextSpan& from = read.from[k];
      check(from.start >= word.text.start && from.end <= word.text.end && from.start < from.end &&
                (k == word.chars.start || from.start >= read.from[k - 1].start),
            "a byte from outside its word", text);
    }
    if (size == 0) return;
    spans.clear();
    read.written(word, {size / 3, size}, spans);
    std::size_t after = word.text.start;
    for (const TextSpan& span : spans) {
      check(span.start >= after && span.end <= word.text.end && span.start < span.end,
            "a written stretch outside its word", text);
      after = span.end;
    }
  };
  for (const ShellWord& word : read.words) from_inside(word);
  for (const HereDocument& here : read.here_documents) from_inside(here.body);
  (void)redact_command_secrets(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] < 64) {
    any_command(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  Bytes bytes(data + 1, size - 1);
  secret_in_a_command(bytes);
  return 0;
}
