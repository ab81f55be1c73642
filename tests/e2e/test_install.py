"""The program as `cmake --install` lays it out under a prefix: a binary that runs
from any directory, a man page that lints clean, and a completion that each
shell loads from where it looks for completions."""

from __future__ import annotations

import os
import pty
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

from harness import BANNER, USAGE, added, run_varko
from records import load_card

# The commands, as the program's own usage text names them.
COMMANDS = sorted(set(re.findall(rb"^  varko (\w+)", USAGE, re.M)))
INSTALLED = ["bin/varko", "share/man/man1/varko.1", "share/bash-completion/completions/varko",
             "share/zsh/site-functions/_varko", "share/fish/vendor_completions.d/varko.fish"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory, varko_bin) -> Path:
    build = varko_bin.parent
    if varko_bin.name != "varko" or not (build / "CMakeCache.txt").is_file():
        pytest.skip("installing needs the build directory of the program under test")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=60)
    return prefix


def test_install_lays_out_every_file(prefix):
    assert sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file()) == \
        sorted(INSTALLED)


def test_installed_binary_runs_from_another_directory(prefix, tmp_path, mongo_uri, card_service):
    binary = prefix / "bin" / "varko"
    result = run_varko("--help", binary=binary, cwd=tmp_path)
    assert (result.status, result.out, result.err) == (0, USAGE, b""), result
    card = load_card("creature")
    card_service.add_card(card)
    env = {"MONGODB_URI": mongo_uri, "VARKO_SCRYFALL_URL": card_service.url}
    result = run_varko("add", "neo/42", env=env, binary=binary, cwd=tmp_path)
    assert (result.status, result.out, result.err) == (0, BANNER + added(card["name"], "1.50"),
                                                       b""), result
    result = run_varko("cards", env=env, binary=binary, cwd=tmp_path)
    assert (result.status, result.err) == (0, b""), result
    assert result.out == BANNER + f"{card['name']} ({card['set']}) 1.50\n".encode(), result


def test_man_page_lints_clean_and_names_every_command(prefix):
    page = prefix / "share" / "man" / "man1" / "varko.1"
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "all", str(page)], capture_output=True,
                          timeout=30)
    assert (lint.returncode, lint.stdout + lint.stderr) == (0, b""), lint
    rendered = subprocess.run(["mandoc", "-T", "ascii", str(page)], check=True,
                              capture_output=True, timeout=30).stdout
    text = re.sub(rb".\x08", b"", rendered)  # overstrikes: bold and underline
    synopsis = text.split(b"SYNOPSIS", 1)[1].split(b"DESCRIPTION", 1)[0]
    assert sorted(set(re.findall(rb"^ +varko (\w+)", synopsis, re.M))) == COMMANDS
    for variable in (b"MONGODB_URI", b"NO_COLOR", b"VARKO_SCRYFALL_URL"):
        assert variable in text.split(b"ENVIRONMENT", 1)[1]


def shell_env(prefix: Path, home: Path) -> dict[str, str]:
    """A user's environment with the prefix installed: its bin on PATH, its share searched."""
    home.mkdir(exist_ok=True)
    return {"PATH": f"{prefix / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "XDG_DATA_DIRS": str(prefix / "share"), "HOME": str(home), "ZDOTDIR": str(home),
            "XDG_CONFIG_HOME": str(home / "config"), "XDG_DATA_HOME": str(home / "data"),
            "TERM": "xterm"}


def bash_offers(prefix: Path, home: Path) -> list[bytes]:
    framework = subprocess.run(["pkg-config", "--variable=completionsdir", "bash-completion"],
                               check=True, capture_output=True, text=True).stdout.strip()
    # bash-completion finds the script itself, through XDG_DATA_DIRS, the first time it is needed.
    script = f"""
        source {Path(framework).parent / 'bash_completion'}
        __load_completion varko && spec=$(complete -p varko) || exit 1
        function=${{spec##*-F }}; function=${{function%% *}}
        COMP_WORDS=(varko ""); COMP_CWORD=1; COMP_LINE="varko "; COMP_POINT=6
        "$function" varko "" varko
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                         env=shell_env(prefix, home), check=True, capture_output=True,
                         timeout=30).stdout
    return out.split()


def fish_offers(prefix: Path, home: Path) -> list[bytes]:
    out = subprocess.run(["fish", "-c", "complete -C 'varko '"], env=shell_env(prefix, home),
                         check=True, capture_output=True, timeout=30).stdout
    return [line.split(b"\t")[0] for line in out.splitlines()]


def zsh_offers(prefix: Path, home: Path) -> list[bytes]:
    """Types `varko <Tab>` into an interactive zsh on a terminal and reads the listing."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(["zsh", "-f", "-i"], stdin=slave, stdout=slave, stderr=slave,
                            env=shell_env(prefix, home), start_new_session=True)
    os.close(slave)
    try:
        def type_and_read(text: str, until: bytes) -> bytes:
            os.write(master, text.encode())
            seen, deadline = b"", time.monotonic() + 20
            while time.monotonic() < deadline and not re.search(until, seen):
                if select.select([master], [], [], 0.2)[0]:
                    seen += os.read(master, 65536)
            return seen

        fpath = prefix / "share" / "zsh" / "site-functions"
        type_and_read(f"fpath=({fpath} $fpath); autoload -Uz compinit; compinit -u -D; "
                      f"print READ''Y\n", rb"READY\r?\n")
        # A marker typed ahead would cut the listing short: it follows the listing's last entry
        # (Ctrl-U drops the line first), and everything before it has come in.
        listing = type_and_read("varko \t", rb"update +-- ")
        listing += type_and_read("\x15print DO''NE\n", rb"DONE\r?\n")
        return re.findall(rb"(?:^|\n)(?:\x1b\[J)?(\w+) +-- ", listing)
    finally:
        proc.kill()
        proc.wait(10)
        os.close(master)


@pytest.mark.parametrize("offers", [bash_offers, zsh_offers, fish_offers],
                         ids=["bash", "zsh", "fish"])
def test_each_shell_completes_the_commands(prefix, tmp_path, offers):
    offered = offers(prefix, tmp_path / "home")
    assert sorted(w for w in offered if not w.startswith(b"-")) == COMMANDS, offered
