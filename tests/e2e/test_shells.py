"""The scripts on the shell that macOS has: /bin/bash is bash 3.2 there.

No bash 3.2 can be had on these machines (Debian packages none, and nothing
may be fetched but packages), so the scripts are read for what bash 3.2 lacks:
the scripts a user runs (scripts/varko, scripts/install-deps.sh) use none of
it, and a script only developers run that does says in one line, when started
under an older bash, that it needs bash 4 (Homebrew's bash is the fix). No
script expands an array that may be empty as bash before 4.4 cannot."""

import os
import re
import subprocess

import pytest

from testkit import REPO_DIR

USER_SCRIPTS = ["scripts/varko", "scripts/install-deps.sh"]
DEVELOPER_SCRIPTS = sorted(str(p.relative_to(REPO_DIR)) for p in
                           [*(REPO_DIR / "scripts").glob("*.sh"), REPO_DIR / "bench" / "run.sh",
                            REPO_DIR / ".ci" / "run"]
                           if p.exists() and str(p.relative_to(REPO_DIR)) not in USER_SCRIPTS)

# What bash 4 and later brought, as a script writes it.
BASH4 = {
    "mapfile or readarray": r"\b(mapfile|readarray)\b",
    "an associative array or a name reference": r"\b(declare|local|typeset)\s+-\w*[An]",
    "case modification": r"\$\{\w+(\[[^]]*\])?(\^|,)",
    "|&": r"\|&",
    "&>>": r"&>>",
    "coproc": r"\bcoproc\b",
    "a case fall-through": r";;&|;&\s*$",
    "a parameter transformation": r"\$\{\w+(\[[^]]*\])?@\w\}",
    "wait -n": r"\bwait\s+-n\b",
    "a negative subscript": r"\$\{\w+\[-\d+\]\}",
    "EPOCHSECONDS": r"\bEPOCH(SECONDS|REALTIME)\b",
}
GUARD = re.compile(r"BASH_VERSINFO\[0\]\}?\"?\s+-(ge|lt)\s+4\b")


def code_lines(path: str) -> list[tuple[int, str]]:
    """The script's lines without comments (roughly: a # that starts a word)."""
    lines = []
    for number, line in enumerate((REPO_DIR / path).read_text().splitlines(), 1):
        code = re.sub(r"(^|\s)#.*$", "", line)
        if code.strip():
            lines.append((number, code))
    return lines


def bash4_uses(path: str) -> list[str]:
    return [f"{path}:{number}: {what}: {code.strip()}" for number, code in code_lines(path)
            for what, pattern in BASH4.items() if re.search(pattern, code)]


def empty_array_expansions(path: str) -> list[str]:
    """Expansions of an array that may be empty ("${a[@]}", ${a[*]}), which
    bash before 4.4 calls unbound under set -u, unless written
    ${a[@]+"${a[@]}"}. An array may be empty when the script makes it empty
    (a=(), local a=()) or reads it (read -a a)."""
    lines = code_lines(path)
    text = "\n".join(code for _, code in lines)
    maybe_empty = (set(re.findall(r"\b(\w+)=\(\)", text))
                   | set(re.findall(r"read\s+(?:-\w+\s+)*-a\s+(\w+)", text)))
    found = []
    for number, code in lines:
        for name in maybe_empty:
            guarded = len(re.findall(rf"\$\{{{name}\[[@*]\]\+", code))
            expanded = len(re.findall(rf"\$\{{{name}\[[@*]\]", code)) - guarded
            if expanded > guarded:
                found.append(f"{path}:{number}: ${{{name}[@]}} may be empty: {code.strip()}")
    return found


@pytest.mark.parametrize("script", USER_SCRIPTS)
def test_user_scripts_keep_to_bash_3_2(script):
    assert bash4_uses(script) == []
    assert empty_array_expansions(script) == []


@pytest.mark.parametrize("script", DEVELOPER_SCRIPTS)
def test_developer_scripts_that_need_bash_4_say_so(script):
    # An empty array is no reason to need bash 4.4: every script writes its expansion safely.
    assert empty_array_expansions(script) == []
    if bash4_uses(script):
        assert any(GUARD.search(code) for _, code in code_lines(script)[:20]), (
            f"{script} needs bash 4 ({bash4_uses(script)[0]}) and does not say so when started "
            "under an older one")


def test_the_check_finds_what_bash_3_2_lacks(tmp_path, monkeypatch):
    script = tmp_path / "scripts" / "sample"
    script.parent.mkdir()
    script.write_text('set -u\nfiles=()\nmapfile -t lines <x\necho "${name,,}" |& cat\n'
                      'for f in "${files[@]}"; do :; done\n'
                      'for f in ${files[@]+"${files[@]}"}; do :; done  # mapfile, in a comment\n')
    monkeypatch.setattr(f"{__name__}.REPO_DIR", tmp_path)
    assert [use.split(": ")[1] for use in bash4_uses("scripts/sample")] == [
        "mapfile or readarray", "case modification", "|&"]
    assert [use.split(": ")[0] for use in empty_array_expansions("scripts/sample")] == [
        "scripts/sample:5"]


@pytest.fixture
def darwin(tmp_path) -> dict[str, str]:
    """An environment in which `uname` answers Darwin, and no Homebrew is found."""
    fake = tmp_path / "fake-bin"
    fake.mkdir()
    (fake / "uname").write_text('#!/bin/sh\necho Darwin\n')
    (fake / "uname").chmod(0o755)
    return {**os.environ, "PATH": f"{fake}:{os.environ['PATH']}"}


def test_portability_does_nothing_on_macos(darwin):
    result = subprocess.run(["bash", "scripts/portability.sh"], cwd=REPO_DIR, env=darwin,
                            capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stderr, result.stdout.count("\n")) == (0, "", 1), result


@pytest.mark.parametrize("sources, says", [
    (None, "set VARKO_LIBRARY_SOURCES"),
    ("{tmp}/none", "names no folder"),
    ("{tmp}", "holds no simdjson-4.6.7.tar.gz"),
])
def test_portability_fails_at_once_on_sources_it_cannot_build(tmp_path, sources, says):
    (tmp_path / "mongo-c-driver-2.5.0.tar.gz").write_bytes(b"")
    env = {k: v for k, v in os.environ.items() if k != "VARKO_LIBRARY_SOURCES"}
    if sources:
        env["VARKO_LIBRARY_SOURCES"] = sources.format(tmp=tmp_path)
    result = subprocess.run(["bash", "scripts/portability.sh"], cwd=REPO_DIR, env=env,
                            capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr.count("\n") == 1 and says in result.stderr, result


@pytest.mark.parametrize("platform, cxx, install", [
    ("darwin", None, "brew install llvm"),
    ("linux", "g++", "libclang-rt-dev"),
])
def test_fuzzing_without_libfuzzer_says_what_to_install(request, tmp_path, platform, cxx,
                                                        install):
    env = request.getfixturevalue("darwin") if platform == "darwin" else dict(os.environ)
    env.pop("CXX", None)
    if cxx:
        env["CXX"] = cxx
    env["VARKO_FUZZ_BUILD_DIR"] = str(tmp_path / "fuzz")
    result = subprocess.run(["bash", "scripts/fuzz.sh", "1"], cwd=REPO_DIR, env=env,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr.count("\n") == 1 and install in result.stderr, result
    assert not (tmp_path / "fuzz").exists()
