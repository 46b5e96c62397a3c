// Shell completion for corvel-cli: `completion bash|zsh` prints a script that asks the program
// itself (`corvel-cli __complete WORDS...`) for the candidates, which come from the command
// table that --help prints, and for cloud names from the host the line names, when one answers.
#pragma once

#include <string>
#include <vector>

#include "tools/corvel_cli/cli_util.h"

// `completion bash|zsh`.
int RunCompletion(Invocation& inv);

// The candidates for the last of `words` (the words after the program's name; the last is the
// one being completed, maybe empty), one per line on standard output. Cloud names are asked of
// the host named by --host and --admin-port on the line (or their defaults) through `connect`,
// briefly; none are offered when it does not answer. Always returns 0.
int CompleteWords(const std::vector<std::string>& words, const AdminConnector& connect);

// The same candidates as a list.
std::vector<std::string> Candidates(const std::vector<std::string>& words,
                                    const AdminConnector& connect);
