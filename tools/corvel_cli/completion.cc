/*
 * Turns the words typed so far into completion candidates and prints the shell scripts that ask
 * for them. Candidates() walks the earlier words, setting flags aside (and noting --host and
 * --admin-port) and keeping the rest as positional words, which it matches against the command
 * table. It then offers one of four kinds of candidates: the values for a flag awaiting its value,
 * flag names, the values for the command's next argument, or the next command word. Values() maps
 * a WordKind to its values, asking the host for cloud names through the given connector. The
 * scripts run `__complete` and read one candidate per line.
 */
#include "tools/corvel_cli/completion.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "proto/admin.pb.h"
#include "proto/event_id.pb.h"
#include "proto/vcenter_mgr.pb.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/command_table.h"
#include "tools/corvel_cli/config.h"
#include "tools/corvel_cli/dump.h"

namespace {

// The host is asked for cloud names for at most this long.
constexpr int kAskSec = 2;

// Cuts the line at the cursor and adds an empty word when it ends in a space. Bash splits words at
// '=' and ':', so each candidate loses the part before that split: for cur "--cloud=ab", typed
// "ab" gives head "--cloud=", and "--cloud=abc" is offered as "abc". A single candidate ending in
// '=' gets no trailing space. With no replies, `-o default` falls back to bash's default
// completion.
const char kBashScript[] = R"(# bash completion for corvel-cli. Load it with:  source <(corvel-cli completion bash)
_corvel_cli_complete() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<< "$line"
    if [[ ${#words[@]} -eq 0 || $line == *[[:space:]] ]]; then words+=(""); fi
    local cur=${words[${#words[@]}-1]}
    local IFS=$'\n'
    local -a found
    found=($("${words[0]}" __complete "${words[@]:1}" 2>/dev/null))
    # bash breaks the word at '=' and ':': a candidate replaces only what follows the break.
    local typed=${COMP_WORDS[COMP_CWORD]}
    if [[ $typed == "=" || $typed == ":" ]]; then typed=""; fi
    local head=${cur%"$typed"}
    COMPREPLY=()
    local w
    for w in "${found[@]}"; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("${w#"$head"}")
    done
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -o default -F _corvel_cli_complete corvel-cli
)";

// Drops empty lines and falls back to file names when nothing comes back. Candidates ending in '='
// are added with an empty suffix, so the value can be typed right after them.
const char kZshScript[] = R"(#compdef corvel-cli
# zsh completion for corvel-cli. Load it with:  source <(corvel-cli completion zsh)  (after compinit)
_corvel_cli() {
    local -a found plain assign
    found=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    found=(${found:#})
    if (( ${#found} == 0 )); then
        _files
        return
    fi
    local w
    for w in "${found[@]}"; do
        if [[ $w == *= ]]; then assign+=("$w"); else plain+=("$w"); fi
    done
    (( ${#plain} )) && compadd -- "${plain[@]}"
    (( ${#assign} )) && compadd -S '' -- "${assign[@]}"
    return 0
}
if (( $+functions[compdef] )); then
    compdef _corvel_cli corvel-cli
fi
)";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps the enum values whose numbers lie in [from, to], both ends included, in descriptor order.
std::vector<std::string> EnumNames(const google::protobuf::EnumDescriptor* e, int from, int to,
                                   bool lower) {
  std::vector<std::string> out;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    if (v->number() >= from && v->number() <= to) out.push_back(lower ? Lower(v->name()) : v->name());
  }
  return out;
}

// The names of the clouds of the host at host:port; none when it does not answer at once.
std::vector<std::string> CloudNames(const AdminConnector& connect, const std::string& host, int port) {
  // A host that fails the ListObjects call within kAskSec gives an empty list. Records that do not
  // parse as a Cloud, or whose names are not printable words, are skipped.
  std::unique_ptr<AdminClient> admin = connect(host, port);
  ConfigListReq req;
  req.set_type("Cloud");
  ConfigListRsp rsp;
  CliError err;
  std::vector<std::string> out;
  if (!admin->Call("ListObjects", req, &rsp, kAskSec, &err)) return out;
  for (const auto& o : rsp.objects()) {
    Cloud cloud;
    if (ParseRecordJson(o.json(), &cloud) && IsPrintableWord(cloud.name())) out.push_back(cloud.name());
  }
  return out;
}

// Where the line sends its questions.
struct Target {
  std::string host = "127.0.0.1";
  int port = 5090;
};

// kFile and kNone give no values, which leaves the shell to fall back to its own completion.
std::vector<std::string> Values(WordKind kind, const AdminConnector& connect, const Target& t) {
  switch (kind) {
    case WordKind::kCloud:
      return CloudNames(connect, t.host, t.port);
    case WordKind::kDumpTable:
      return DumpTableNames();
    case WordKind::kRecordType:
      return RecordTypes();
    case WordKind::kOnOff:
      return {"on", "off"};
    case WordKind::kFaultApi:
      return EnumNames(FAULT_API_TYPE_descriptor(), 1, 48, true);
    case WordKind::kFaultStatus:
      return EnumNames(VCENTER_MGR_STATUS_descriptor(), 1, 1000, true);
    case WordKind::kShell:
      return {"bash", "zsh"};
    case WordKind::kEventType:
      return EnumNames(EventId_descriptor(), 0, 1 << 30, false);
    case WordKind::kFile:
    case WordKind::kNone:
      break;
  }
  return {};
}

bool Switch(const FlagSpec* f) { return f != nullptr && f->value.empty(); }

}  // namespace

// Every word except the last is parsed, and only the last is completed.
std::vector<std::string> Candidates(const std::vector<std::string>& words,
                                    const AdminConnector& connect) {
  const std::string cur = words.empty() ? "" : words.back();
  std::vector<std::string> before(words.begin(), words.end() - (words.empty() ? 0 : 1));
  Target target;
  std::vector<std::string> positional;
  const FlagSpec* pending = nullptr;  // a flag whose value is the word being completed
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& w = before[i];
    if (w.size() > 1 && w[0] == '-') {
      const size_t eq = w.find('=');
      // Takes the flag name between the dashes and any '='. For "--host=h", the name starts at 2
      // and runs eq-2 = 4 characters, giving "host". For "-v" with no '=', it runs from 1 to the
      // end.
      const std::string name = w.substr(w[1] == '-' ? 2 : 1, eq == std::string::npos ? eq : eq - (w[1] == '-' ? 2 : 1));
      const FlagSpec* f = FindFlag(name);
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (f != nullptr && !Switch(f)) {
        if (i + 1 < before.size()) {
          value = before[++i];
        } else {
          pending = f;
        }
      }
      // Records the target so that cloud names are asked of the host the line names.
      if (f != nullptr && f->name == "host" && !value.empty()) target.host = value;
      if (f != nullptr && f->name == "admin-port" && !value.empty()) {
        target.port = std::atoi(value.c_str());
      }
      continue;
    }
    positional.push_back(w);
  }
  size_t used = 0;
  const Command* cmd = FindCommand(positional, &used);
  std::vector<std::string> out;
  // The word before cur was a flag that takes a value, so cur is that value.
  if (pending != nullptr) {
    out = Values(pending->kind, connect, target);
  } else if (cur.size() > 1 && cur[0] == '-' && cur.find('=') != std::string::npos) {
    // --flag=VALUE: the values, each after the flag.
    const size_t eq = cur.find('=');
    const FlagSpec* f = FindFlag(cur.substr(cur[1] == '-' ? 2 : 1, eq - (cur[1] == '-' ? 2 : 1)));
    if (f != nullptr) {
      std::string head = cur.substr(0, eq + 1);
      // A list (--type=A,B): the items after the last comma.
      const size_t comma = cur.rfind(',');
      // Only event-type flags take comma lists. For "--type=a,b", head becomes "--type=a," and
      // each event name is appended to it.
      if (f->kind == WordKind::kEventType && comma != std::string::npos && comma > eq) {
        head = cur.substr(0, comma + 1);
      }
      for (const std::string& v : Values(f->kind, connect, target)) out.push_back(head + v);
    }
  } else if (!cur.empty() && cur[0] == '-') {
    std::vector<std::string> names = GlobalFlags();
    if (cmd != nullptr) {
      names.insert(names.end(), cmd->flags.begin(), cmd->flags.end());
      if (cmd->Has(kTakesJson)) names.push_back("json");
    }
    names.push_back("help");
    for (const std::string& n : names) {
      const FlagSpec* f = FindFlag(n);
      // Flags that take a value end in '=', which the scripts use to add no space after them.
      out.push_back("--" + n + (f == nullptr || Switch(f) ? "" : "="));
    }
  } else if (cmd != nullptr) {
    // The argument index counts the positional words after the command's own words: for "cloud
    // get" with an empty cur, used is 2, so the index is 0.
    out = Values(cmd->ArgKind(positional.size() - used), connect, target);
  } else {
    // The next word of the commands under what is typed so far.
    for (const Command* c : CommandsUnder(positional)) {
      if (c->Has(kHidden)) continue;
      // Takes the word that follows the typed prefix in each visible command's path, each word
      // offered once.
      const std::string& next = c->path[positional.size()];
      if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(next);
    }
  }
  std::vector<std::string> kept;
  for (const std::string& c : out) {
    // Keeps only candidates that start with cur: cur "--ti" keeps "--timeout=" but drops
    // "--host=".
    if (c.compare(0, cur.size(), cur) == 0 && IsPrintableWord(c)) kept.push_back(c);
  }
  return kept;
}

// Prints one candidate per line, which is what both scripts split on.
int CompleteWords(const std::vector<std::string>& words, const AdminConnector& connect) {
  for (const std::string& c : Candidates(words, connect)) std::cout << c << "\n";
  return kExitOk;
}

int RunCompletion(Invocation& inv) {
  const std::string& shell = inv.args[0];
  if (shell == "bash") {
    std::cout << kBashScript;
  } else if (shell == "zsh") {
    std::cout << kZshScript;
  } else {
    // Any shell other than bash or zsh is a usage error.
    return Fail(CliError(kExitUsage, "completion is for bash or zsh, not '" + shell + "'"));
  }
  return kExitOk;
}
