// What redacting the settings costs where a cloned repository's settings
// are made to be slow: one unit that a rule looks out for, repeated. The
// work is the characters the rules looked at (t_redact_chars_looked_at),
// which must grow with the settings' size and no faster.

#include <gtest/gtest.h>

#include <string>

#include "runtime/json.h"
#include "runtime/redact.h"
#include "runtime/settings.h"

namespace velk::runtime {
namespace {

struct Shape {
  const char* name;
  bool command;  // in a hook command, or in a setting's text
  std::string head;
  std::string unit;
  std::string tail = {};  // after the units
};

std::string repeated(const Shape& shape, std::size_t size) {
  std::string text = shape.head;
  while (text.size() < size) text += shape.unit;
  return text + shape.tail;
}

struct Cost {
  std::size_t bytes = 0;
  std::uint64_t work = 0;
};

Cost redact_cost(const Shape& shape, std::size_t size) {
  JsonValue::Object merged;
  const std::string text = repeated(shape, size);
  if (shape.command) {
    JsonValue::Object hooks;
    hooks["PreToolUse"] = JsonValue(JsonValue::Array{JsonValue(text)});
    merged["hooks"] = JsonValue(std::move(hooks));
  } else {
    merged["notes"] = JsonValue(text);
  }
  MergedSettings settings;
  settings.merged = std::move(merged);
  t_redact_chars_looked_at = 0;
  const JsonValue shown = redacted_settings_json(settings);
  return {text.size(), t_redact_chars_looked_at};
}

TEST(RedactCostsTest, WorkGrowsWithTheSettingsAndNoFaster) {
  // What settings usually hold, in a setting's text and in a command.
  const Shape benign[] = {
      {"prose", false, "",
       "Run the tests, see https://example.com/docs?page=2 and keep it green. "},
      {"commands", true, "",
       "git status && npm test -- --watch=false; curl -s https://h/x?a=1 | jq .; "},
  };
  const Shape hostile[] = {
      // A URL's authority and path, in a setting and in a command.
      {"url", false, "x", "://a"},
      {"url in a command", true, "echo x", "://a"},
      {"webhook host", false, "https://discord.com/api/x", "://discord.com/api/x"},
      {"slack host", true, "curl https://hooks.slack.com/x", "://hooks.slack.com/x"},
      {"user information", false, "", "//a:b"},
      {"query", false, "", "?a&b=c#d"},
      {"connection string", false, "", ";User Id=u"},
      // The rules of a command, each wound round itself.
      {"config set", true, "aws", " configure set"},
      {"config set names", true, "aws configure set", " aws_secret_access_key"},
      {"htpasswd options", true, "htpasswd", " -C htpasswd"},
      {"smbclient options", true, "smbclient", " -U smbclient"},
      {"smbclient words", true, "", "smbclient //h/s "},
      {"login", true, "docker", " docker --log-level"},
      {"sshpass", true, "", "sshpass -f "},
      {"curl cookies", true, "curl", " -b 'a"},
      {"quotes", true, "", " -p'x -u\"y"},
      {"user options", true, "", " -u -ua:"},
      {"headers", true, "", " X-Token:"},
      {"option lists", true, "mount", " -o user=a,pass=b"},
      {"one option list", true, "mount -o x", ",user=a,b=c"},
      {"key kinds", true, "openssl req", " -newkey rsa:1 --no-pass x"},
      {"windows options", true, "xfreerdp", " /p:a/p:b"},
      {"option values", true, "kubectl", " --from-literal=password=S"},
      // A command's words read as the shell joins them: quotes, escapes and
      // continuations in long runs, quotes left open, and words inside
      // words read again as commands.
      {"quote runs", true, "deploy --password=", "''\"\""},
      {"empty words", true, "sshpass -p", " '' \"\""},
      {"backslashes", true, "deploy --token ", "\\\\\\ "},
      {"ansi quotes", true, "PGPASSWORD=", "$'\\x4$'\\c\\\\'"},
      {"open double quote", true, "deploy --password=\"", "a b\\\" "},
      {"open single quote", true, "curl -u 'bob:", "S x "},
      {"quotes in quotes", true, "sh -c \"sh -c 'sh -c ", "a \\\"b' "},
      {"line continuations", true, "deploy --password \\\n", "\\\n"},
      {"comments", true, "", "#'\n"},
      {"here-documents", true, "cat", " <<E\n"},
      // What the reader reads besides: here-documents given to a shell
      // (each holding the next), nested quotes inside one, arithmetic left
      // open, NULs in $'…', commands in option values and env's -S, JSON
      // bodies (deep, and their keys), names split by capitals.
      {"shells in here-documents", true, "", "bash <<E\n"},
      {"quotes in a shell's here-document", true, "bash <<E\nsh -c \"sh -c 'sh -c ", "a \\\"b' "},
      {"arithmetic", true, "dd bs=", "$((1<<2"},
      {"NULs", true, "deploy --pass", "$'\\x00a'"},
      {"commands in values", true, "ssh", " -o ProxyCommand=a\\ b"},
      {"env splits", true, "env", " -S'a b'"},
      {"JSON values", true, "curl -d '", "{\"token\":[\"a\",{\"b\":1"},
      {"JSON keys", true, "curl -d '", "\"a\":\"b\",\"c\":"},
      {"capitals", true, "deploy", " --PASSword"},
      {"commands in quoted commands", true, "echo ", "\"$(a "},
      {"commands closed in quoted commands", true, "echo ", "\"$(a \"$(b)\")\" "},
      // An alias's value, read as the command it stands for, and the
      // quoted commands in it.
      {"quoted commands in an alias", true, "alias a='echo ", "\"$(a "},
      // Parameters' words in double quotes, nested, closed or left open,
      // and backquotes among quotes.
      {"parameters in quoted parameters", true, "sh -c ", "\"${a:-"},
      {"parameters closed in quoted parameters", true, "echo ", "\"${a:-\"${b#'}'} x\"}\" "},
      {"backquotes in double quotes", true, "echo ", "\"`a \"b` "},
      {"commands in quoted parameters", true, "echo ", "\"${a:-`b \"$(c "},
      // Here-documents of one command, many: their operators before the
      // newline (given to a shell or not), or bash's old arithmetic
      // "$[1<<2]", whose "<<" the reader takes for one.
      {"here-document operators", true, "cat", " <<A", "\nA\n"},
      {"here-document operators given to a shell", true, "bash", " <<A", "\nA\n"},
      {"here-document operators given to ssh", true, "ssh h", " <<A", "\nA\n"},
      {"arithmetic read as here-documents", true, "echo", " $[1<<2]", "\necho done"},
  };
  constexpr std::size_t k_size = 8000;
  const auto per_byte = [](const Cost& cost) {
    return static_cast<double>(cost.work) / static_cast<double>(cost.bytes);
  };
  const double usual[] = {per_byte(redact_cost(benign[0], k_size)),
                          per_byte(redact_cost(benign[1], k_size))};
  for (const Shape& shape : hostile) {
    const Cost at_n = redact_cost(shape, k_size);
    const Cost at_2n = redact_cost(shape, 2 * k_size);
    EXPECT_LE(static_cast<double>(at_2n.work) / static_cast<double>(at_n.work), 2.2) << shape.name;
    EXPECT_LE(per_byte(at_n), 3 * usual[shape.command ? 1 : 0]) << shape.name;
  }
}

}  // namespace
}  // namespace velk::runtime
