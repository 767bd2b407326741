#pragma once
// The passwords that programs take their own way ("mysql -pS", "sshpass -p
// S", "smbclient //h/share S", …), and which words of a command run one.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "runtime/redact_words.h"

namespace velk::runtime::redaction {

// Whether the word at `k` runs a program, by name or path, by itself or
// by another (`sudo`, `docker exec db mysql`); a path given to an option
// (`tar -C /var/lib/mysql`) is a data folder.
bool runs_program(std::span<const Word> words, std::size_t k);

// A word that is a redirection of the shell's ("2>/dev/null", "<<EOF",
// "< cmds"): the index of the last word it takes (the next one when the
// word is the operator alone), or nothing.
std::optional<std::size_t> redirection_end(const Scan& s, std::span<const Word> words,
                                           std::size_t k);

// The passwords that programs take their own way, in one simple command:
// mysql's and mariadb's "-pS" (glued; "-p S" asks for it, S being the
// database), sshpass's "-p S" (its own options only, not those of the
// command it runs: "sshpass -p S ssh -p 2222 h"), "-p S" after "docker
// login" (podman, az, …), a cookie given to curl's "-b" ("-b 'sid=S'", not
// a cookie file), FreeRDP's "/p:S" (and its gateway's "/gp:S" and a
// password's hash, "/pth:H"), the flags of client_password_flags,
// htpasswd's batch mode, smbclient's password after the service, the
// password of "-o username=u%S" and the secret values of "config set".
void program_passwords(const Scan& s, std::span<const Word> words, std::vector<Span>& spans);

}  // namespace velk::runtime::redaction
