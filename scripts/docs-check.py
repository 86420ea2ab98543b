#!/usr/bin/env python3
"""Checks that the README and docs/*.md name only what exists.

Usage: scripts/docs-check.py [BUILD_DIR] [--repo DIR] [FILE.md ...]

In every shell code block (```sh), and in inline code that is a command, it checks:
- each program of ours (tapline*) against the programs built in BUILD_DIR (default: build) and
  the service's launcher, and a script (scripts/..., bench/...) against the tree;
- each option given to one of them (--name, -x) against that program's --help (a script's own
  text, for a script);
- each path into the tree (examples/..., contrib/..., ./scripts/...) and each installed path of
  ours (/usr/share/doc/tapline/examples/X, /usr/lib/tapline/X) against the tree;
- each unit of ours (tapline@NAME, tapline-gateway@NAME) against contrib/.
Besides: each link to a file (and its #anchor) leads somewhere; the build dependencies a page
lists with apt-get are all of scripts/common.sh's build_packages; packaging/changelog names every
program built. Each problem is one line, FILE:LINE: what; the status is 1 if there is any.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

OPERATORS = {"|", "||", "&&", ";", "&", "(", ")", "|&", ";;"}
REDIRECTIONS = {">", ">>", "<", "<<", "<<<", "2>", "&>", ">&", "2>&1", ">|"}
PREFIXES = {"sudo", "nice", "exec", "time", "command"}
SHELL_BLOCKS = {"sh", "bash", "shell", "console"}


class Checker:
    def __init__(self, repo, build):
        self.repo = repo
        self.build = build
        self.problems = []
        self.cwd = repo  # where a block's relative paths start: a `cd` in it moves it
        self.programs = self.built_programs()
        self.helps = {}

    def say(self, where, what):
        self.problems.append(f"{where}: {what}")

    def built_programs(self):
        """Our programs: tapline* executables in the build tree, and the service's launcher."""
        found = {}
        for folder, dirs, files in os.walk(self.build):
            dirs[:] = [d for d in dirs if d != "CMakeFiles" and not d.startswith("_CPack")]
            for name in files:
                path = Path(folder) / name
                if re.fullmatch(r"tapline(-[a-z]+)*", name) and os.access(path, os.X_OK):
                    found.setdefault(name, path)
        launcher = self.repo / "contrib" / "tapline-service"
        if launcher.exists():
            found["tapline-service"] = launcher
        return found

    def options_of(self, program):
        """The options a program takes, as its --help (or a script's text) names them."""
        if program not in self.helps:
            path = self.programs.get(program)
            if program == "tapline-service" or path is None:
                text = path.read_text() if path else ""
            else:
                run = subprocess.run([str(path), "--help"], capture_output=True, text=True,
                                     timeout=10, check=False)
                text = run.stdout + run.stderr
            self.helps[program] = text
        return self.helps[program]

    # --- paths
    def tree_path(self, token):
        """The file in the tree a path names, or None if it names nothing of ours."""
        token = token.rstrip("/")
        for installed, folder in (("/usr/share/doc/tapline/examples/", "contrib"),
                                  ("/usr/lib/tapline/", "contrib")):
            if token.startswith(installed):
                return self.repo / folder / token[len(installed):]
        if token.startswith("/usr/bin/tapline"):
            return None  # checked as a program
        if self.cwd is None:
            return None  # after a cd out of the tree, or into what a build makes
        plain = token[2:] if token.startswith("./") else token
        first = plain.split("/", 1)[0]
        if "/" not in plain and not token.startswith("./"):
            return None
        if first.startswith("build") or first in {"", ".", ".."}:
            return None  # made by a build, or outside the tree
        if (self.cwd / first).exists() or token.startswith("./"):
            return self.cwd / plain
        return None

    def check_path(self, where, token):
        target = self.tree_path(token)
        if target is None:
            return
        if any(c in token for c in "*?["):
            if not list(target.parent.glob(target.name)):
                self.say(where, f"{token}: no file in the tree matches it")
        elif not target.exists():
            self.say(where, f"{token}: no such file in the tree ({target.relative_to(self.repo)})")

    # --- commands
    def check_command(self, where, words):
        """One simple command, as words."""
        while words and (words[0] in PREFIXES or re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0])
                         or words[0] == "env"):
            words = words[1:]
        if words and words[0] == "ssh":  # ssh [-t] HOST COMMAND...: the command runs there
            rest = words[1:]
            while rest and rest[0].startswith("-"):
                rest = rest[1:]
            self.check_command(where, rest[1:])
            return
        if not words:
            return
        program, arguments = words[0], words[1:]
        if program == "cd":
            into = arguments[0] if arguments else "/"
            inside = self.cwd is not None and not into.startswith(("/", "~", "$", "-"))
            self.cwd = Path(os.path.normpath(self.cwd / into)) if inside else None
            if self.cwd is not None and (not self.cwd.is_relative_to(self.repo)
                                         or self.cwd.relative_to(self.repo).parts[:1] and
                                         self.cwd.relative_to(self.repo).parts[0].startswith("build")):
                self.cwd = None
            return
        for word in words:
            self.check_path(where, word)
            unit = re.match(r"(tapline[a-z-]*)@", word)
            if unit and not (self.repo / "contrib" / f"{unit.group(1)}@.service").exists():
                self.say(where, f"{word}: no unit {unit.group(1)}@.service in contrib/")
        if program == "man" and arguments and arguments[-1].startswith("tapline"):
            if not list((self.repo / "docs").glob(arguments[-1] + ".[1-9]")):
                self.say(where, f"man {arguments[-1]}: no such page in docs/")
            return
        name = Path(program).name
        if "/" in program and self.tree_path(program) is not None:
            script = self.tree_path(program)
            if script.exists():
                self.check_options(where, program, arguments, script.read_text())
            return
        if not name.startswith("tapline"):
            return
        if name not in self.programs:
            self.say(where, f"{name}: no such program (built: {', '.join(sorted(self.programs))})")
            return
        self.check_options(where, name, arguments, self.options_of(name))

    def check_options(self, where, program, arguments, known):
        for word in arguments:
            if word == "--":
                break
            option = None
            if re.fullmatch(r"--[A-Za-z0-9][A-Za-z0-9-]*(=.*)?", word):
                option = word.split("=", 1)[0]
            elif re.fullmatch(r"-[A-Za-z]", word):
                option = word
            if option and not re.search(r"(?<![A-Za-z0-9-])" + re.escape(option) + r"(?![A-Za-z0-9-])", known):
                self.say(where, f"{program} {option}: no such option in its --help")

    def check_shell(self, where, code):
        try:
            lexer = shlex.shlex(code, posix=True, punctuation_chars=True)
            lexer.whitespace_split = True
            lexer.commenters = "#"
            tokens = list(lexer)
        except ValueError as error:
            self.say(where, f"a command the shell would not read: {error}")
            return
        words, skip = [], False
        for token in tokens + [";"]:
            if skip:
                skip = False
                continue
            if token in REDIRECTIONS or re.fullmatch(r"[0-9]?[<>]+&?[0-9]*", token):
                skip = not token.endswith(("&1", "&2"))
                continue
            if token in OPERATORS or set(token) <= set("|&;()"):
                # sh -c '...' and the like: a script of its own, not checked word by word
                if len(words) >= 2 and words[0] in {"sh", "bash"} and "-c" in words:
                    words = []
                self.check_command(where, words)
                words = []
                continue
            words.append(token)

    # --- pages
    def check_page(self, page):
        text = page.read_text()
        lines = text.split("\n")
        name = page.relative_to(self.repo)
        block, block_start, block_lines = None, 0, []
        for number, line in enumerate(lines, 1):
            fence = re.match(r"\s*```\s*([A-Za-z]*)", line)
            if fence:
                if block is None:
                    block, block_start, block_lines = fence.group(1).lower(), number, []
                else:
                    if block in SHELL_BLOCKS:
                        self.check_block(name, block_start, block_lines)
                    block = None
                continue
            if block is not None:
                block_lines.append(line)
                continue
            self.cwd = self.repo
            self.check_prose(f"{name}:{number}", page, line)
        if block is not None:
            self.say(f"{name}:{block_start}", "a code block that is never closed")
        self.check_dependencies(name, lines)

    def check_block(self, name, start, lines):
        self.cwd = self.repo
        joined, first = "", None
        for offset, line in enumerate(lines, 1):
            if first is None:
                first = start + offset
            joined += line
            if line.endswith("\\"):
                joined = joined[:-1] + " "
                continue
            stripped = joined.strip()
            if stripped.startswith("$ "):
                stripped = stripped[2:]
            if stripped:
                self.check_shell(f"{name}:{first}", stripped)
            joined, first = "", None

    def check_prose(self, where, page, line):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            file = (page.parent / path) if path else page
            if not file.exists():
                self.say(where, f"link to {target}: no such file")
            elif anchor and file.suffix == ".md" and anchor not in anchors(file):
                self.say(where, f"link to {target}: no such heading in {file.name}")
        for span in re.findall(r"`([^`]+)`", line):
            words = span.split()
            if not words:
                continue
            if len(words) == 1 and ("/" in words[0]):
                self.check_path(where, words[0])
            elif len(words) > 1 and re.fullmatch(r"[\w./-]+", words[0]) and (
                    Path(words[0]).name.startswith("tapline") or words[0] in {"sudo", "man"}
                    or "/" in words[0]):
                self.check_shell(where, span)

    def check_dependencies(self, name, lines):
        wanted = build_packages(self.repo)
        for number, line in enumerate(lines, 1):
            if "apt-get install" in line and "libmodbus-dev" in line:
                missing = [p for p in wanted if not re.search(rf"(?<![\w-]){re.escape(p)}(?![\w-])", line)]
                if missing:
                    self.say(f"{name}:{number}", "the build dependencies leave out "
                             + " ".join(missing) + " (scripts/common.sh, build_packages)")

    def check_changelog(self):
        changelog = self.repo / "packaging" / "changelog"
        text = changelog.read_text()
        for program in sorted(self.programs):
            if program != "tapline-service" and not re.search(rf"(?<![\w-]){re.escape(program)}(?![\w-])", text):
                self.say("packaging/changelog", f"names no {program}, which the package ships")


def anchors(page):
    """The anchors GitHub makes of a page's headings."""
    found = set()
    for line in page.read_text().split("\n"):
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def build_packages(repo):
    text = (repo / "scripts" / "common.sh").read_text()
    listed = re.search(r"^build_packages=\(([^)]*)\)", text, re.M)
    return listed.group(1).split() if listed else []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=None, help="the build folder (default: build)")
    parser.add_argument("pages", nargs="*", help="the pages (default: README.md, docs/*.md)")
    parser.add_argument("--repo", default=str(Path(__file__).resolve().parent.parent))
    args = parser.parse_intermixed_args()
    repo = Path(args.repo).resolve()
    build = Path(args.build or repo / "build").resolve()
    checker = Checker(repo, build)
    if "tapline" not in checker.programs:
        sys.exit(f"docs-check: no tapline built in {build}: build first")
    pages = [Path(p).resolve() for p in args.pages] or \
        [repo / "README.md", *sorted((repo / "docs").glob("*.md"))]
    for page in pages:
        checker.check_page(page)
    checker.check_changelog()
    for problem in checker.problems:
        print(problem)
    if checker.problems:
        print(f"docs-check: {len(checker.problems)} problems in {len(pages)} pages")
        return 1
    print(f"docs-check: {len(pages)} pages name only programs, options and files that exist")
    return 0


if __name__ == "__main__":
    sys.exit(main())
