"""corvel-cli's shell completion: the bash and zsh scripts load, and a completion run in each shell
offers the command table's words and, from a live host, its clouds."""
import os
import shutil
import subprocess

import pytest

from harness import BIN, binary
from test_vm_discovery import add_and_complete, start

ZSH = shutil.which("zsh")
needs_zsh = pytest.mark.skipif(ZSH is None, reason="zsh is not installed (scripts/install-deps.sh)")


def script(shell):
    res = subprocess.run([binary("corvel-cli"), "completion", shell], capture_output=True,
                         text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    return res.stdout


def shell_env():
    return dict(os.environ, PATH=BIN + os.pathsep + os.environ["PATH"])


def bash_complete(line, words, cword):
    """COMPREPLY of the bash completion for `line` (the cursor at its end), bash having split it
    into `words` with the cursor in word `cword`."""
    program = (script("bash") +
               "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; shift\n"
               "COMP_CWORD=$1; shift\n"
               "COMP_WORDS=(\"$@\")\n"
               "_corvel_cli_complete\n"
               "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    res = subprocess.run(["bash", "-c", program, "bash", line, str(cword), *words],
                         capture_output=True, text=True, timeout=60, env=shell_env())
    assert res.returncode == 0, res.stderr
    return [w for w in res.stdout.split("\n") if w]


def zsh_complete(words, current):
    """What the zsh completion adds for `words` with the cursor in word `current` (from 1), with
    compadd and _files stood in for, as the completion system is not running."""
    program = (script("zsh") +
               "compadd() { local i=${@[(i)--]}; print -rl -- \"${@[i+1,-1]}\"; }\n"
               "_files() { print -r -- '<files>'; }\n"
               "CURRENT=$1; shift\n"
               "words=(\"$@\")\n"
               "_corvel_cli\n")
    res = subprocess.run([ZSH, "-f", "-c", program, "zsh", str(current), *words],
                         capture_output=True, text=True, timeout=60, env=shell_env())
    assert res.returncode == 0, res.stderr
    return [w for w in res.stdout.split("\n") if w]


def test_the_scripts_are_valid_shell(tmp_path):
    for shell in ("bash", "zsh"):
        if shell == "zsh" and ZSH is None:
            continue
        path = tmp_path / f"corvel-cli.{shell}"
        path.write_text(script(shell))
        res = subprocess.run([shell, "-n", str(path)], capture_output=True, text=True, timeout=30)
        assert res.returncode == 0, (shell, res.stderr)
    # Loaded into a shell, the bash script registers itself.
    res = subprocess.run(["bash", "-c", script("bash") + "complete -p corvel-cli"],
                         capture_output=True, text=True, timeout=30)
    assert "-F _corvel_cli_complete corvel-cli" in res.stdout


def test_bash_completes_commands_flags_and_values():
    assert bash_complete("corvel-cli cloud sh", ["corvel-cli", "cloud", "sh"], 2) == ["show"]
    assert bash_complete("corvel-cli cloud s", ["corvel-cli", "cloud", "s"], 2) == \
        ["show", "status"]
    assert bash_complete("corvel-cli ", ["corvel-cli", ""], 1)[:3] == ["status", "cloud", "dump"]
    assert bash_complete("corvel-cli dump v", ["corvel-cli", "dump", "v"], 2) == \
        ["vcenters", "vms"]
    assert bash_complete("corvel-cli hosts resources --cl",
                         ["corvel-cli", "hosts", "resources", "--cl"], 3) == ["--cloud="]


def test_cloud_names_come_from_the_host_the_line_names(procs):
    sim, host = start(procs)
    add_and_complete(host)
    port = f"--admin-port={host.admin_port}"
    assert bash_complete(f"corvel-cli {port} cloud show ",
                         ["corvel-cli", "--admin-port", "=", str(host.admin_port), "cloud", "show",
                          ""], 6) == ["lab"]
    # After "=", which bash breaks the word at, only the value is completed.
    assert bash_complete(f"corvel-cli {port} se list --cloud=l",
                         ["corvel-cli", "--admin-port", "=", str(host.admin_port), "se", "list",
                          "--cloud", "=", "l"], 8) == ["lab"]
    if ZSH is not None:
        assert zsh_complete(["corvel-cli", port, "cloud", "show", ""], 5) == ["lab"]
        assert zsh_complete(["corvel-cli", port, "events", "--cloud=l"], 4) == ["--cloud=lab"]
    # No host there: nothing is offered, and the shell completes file names instead.
    assert bash_complete("corvel-cli --admin-port=1 cloud show ",
                         ["corvel-cli", "--admin-port", "=", "1", "cloud", "show", ""], 6) == []


@needs_zsh
def test_zsh_completes_commands_and_flags():
    assert zsh_complete(["corvel-cli", "cloud", "sh"], 3) == ["show"]
    assert zsh_complete(["corvel-cli", "debug", ""], 3) == ["se"]
    assert zsh_complete(["corvel-cli", "se", "list", "--c"], 4) == ["--cloud="]
    assert zsh_complete(["corvel-cli", "config", "put", "Cloud", "@"], 5) == ["<files>"]
