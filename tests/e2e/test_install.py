"""The program as `cmake --install` lays it out under a prefix: a binary that runs
from any directory, a man page that lints clean, and a completion that each
shell loads from where it looks for completions; and a release tarball built
and installed as a packager would."""

from __future__ import annotations

import os
import pty
import re
import select
import shutil
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from testkit.harness import BANNER, REPO_DIR, USAGE, VERSION, added, run_varko
from testkit.records import load_card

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
    # The parser is the program's own: the binary names no library of docopt.cpp's to load.
    assert b"docopt" not in (prefix / "bin" / "varko").read_bytes().lower()


def offline() -> list[str]:
    """A command prefix that cuts the network off, as a package builder does; none where this
    machine cannot (the steps it runs then use no network of their own either)."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        if shutil.which(prefix[0]) and subprocess.run(
                [*prefix, "true"], capture_output=True, timeout=30).returncode == 0:
            return prefix
    return []


def test_release_tarball_builds_and_installs_offline(tmp_path):
    """`git archive` of the working tree's tracked files, configured without tests or GoogleTest,
    built and installed into a staging directory with no network."""
    if not (REPO_DIR / ".git").exists() or not shutil.which("git"):
        pytest.skip("a release tarball needs a git checkout")
    git = ["git", "-C", str(REPO_DIR)]
    # The tracked files as they stand, uncommitted changes included (a commit of them; HEAD
    # when there are none).
    tree = subprocess.run([*git, "stash", "create"], check=True, capture_output=True,
                          text=True).stdout.strip() or "HEAD"
    top = f"varko-{VERSION.decode()}"
    tarball = tmp_path / f"{top}.tar"
    subprocess.run([*git, "archive", f"--prefix={top}/", "-o", str(tarball), tree], check=True,
                   timeout=60)
    with tarfile.open(tarball) as archive:
        names = set(archive.getnames())
        assert {f"{top}/LICENSE", f"{top}/CHANGELOG.md"} <= names
        archive.extractall(tmp_path, filter="data")

    source, build, stage = tmp_path / top, tmp_path / "build", tmp_path / "stage"
    # The command-line parser is the program's own: no file of the build, the scripts or the
    # sources names the library it replaced (docopt.cpp, which Homebrew does not package).
    naming = [str(path.relative_to(source)) for path in source.rglob("*")
              if path.is_file() and path.suffix != ".md" and path.relative_to(source).parts[0] != "tests"
              and b"docopt" in path.read_bytes().lower()]
    assert naming == []
    env = dict(os.environ, DESTDIR=str(stage))
    configure = ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_docopt=ON"]
    if shutil.which("ccache"):
        # Paths under the unpacked tree are hashed relative to it, so a later run hits the cache.
        configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        env.update(CCACHE_BASEDIR=str(tmp_path))
    for step in (configure, ["cmake", "--build", str(build)], ["cmake", "--install", str(build)]):
        done = subprocess.run([*offline(), *step], env=env, capture_output=True, timeout=600)
        assert done.returncode == 0, (step, done.stdout.decode()[-4000:], done.stderr.decode())
    assert not list(build.glob("**/varko_unit_tests"))

    usr = stage / "usr"
    assert sorted(str(p.relative_to(usr)) for p in stage.rglob("*") if p.is_file()) == \
        sorted(INSTALLED)
    result = run_varko("--version", binary=usr / "bin" / "varko", env={"MONGODB_URI": None})
    assert (result.status, result.out) == (0, VERSION + b"\n"), result


# A folder that a build writes into, at any depth: build, build-asan, ..., Maven's target.
BUILD_FOLDER = re.compile(r"(^|/)(build|build-[^/]*|target)/")


def test_nothing_built_is_tracked():
    """No tracked file lies in a build folder, and what the local store builds is ignored
    wherever its build folder was named from."""
    if not (REPO_DIR / ".git").exists() or not shutil.which("git"):
        pytest.skip("needs a git checkout")
    git = ["git", "-C", str(REPO_DIR)]
    tracked = subprocess.run([*git, "ls-files", "-z"], check=True, capture_output=True,
                             text=True).stdout.split("\0")
    assert [path for path in tracked if BUILD_FOLDER.search(path)] == []
    built = ["build/local-store/classpath.mvn-out.1", "build-asan/varko",
             "scripts/local-store/build/local-store/classpath.mvn-out.1",
             "scripts/local-store/target/classes/Main.class"]
    ignored = subprocess.run([*git, "check-ignore", "--no-index", *built], capture_output=True,
                             text=True).stdout.split()
    assert ignored == built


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
    for variable in (b"MONGODB_URI", b"NO_COLOR", b"VARKO_SCRYFALL_URL",
                     b"VARKO_TEST_STALL_SECONDS", b"VARKO_TEST_TOTAL_SECONDS"):
        assert variable in text.split(b"ENVIRONMENT", 1)[1]


def test_man_page_closes_every_quotation(prefix):
    # A quoting macro given another quoting macro as an argument nests them: ".Pq Ql a , Ql b"
    # rendered as (‘a, ‘b’’), which the lint passes. Each quotation closes before the next opens.
    page = prefix / "share" / "man" / "man1" / "varko.1"
    rendered = subprocess.run(["mandoc", "-T", "utf8", str(page)], check=True,
                              capture_output=True, timeout=30).stdout
    text = re.sub(r".\x08", "", rendered.decode())
    for opening, closing in ("‘’", "“”"):
        depth = 0
        for at, char in enumerate(text):
            if char in (opening, closing):
                depth += 1 if char == opening else -1
                assert depth in (0, 1), text[max(0, at - 60):at + 20]
        assert depth == 0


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
