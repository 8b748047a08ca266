"""ThreadSanitizer's report files (TSAN_OPTIONS log_path=PREFIX gives PREFIX.<pid>), read
report by report, each told apart as this project's or the libraries' own.

A report is the project's when a stack of its accesses (or, for a thread leak, of the
leaked thread's creation) has a frame in a file under src/ of the source tree. The stacks
that only say where a thread, mutex or heap block was made are not looked at: nearly every
thread starts in src/, and a race wholly inside a library would count as ours.
"""
import glob
import os
import re

SEPARATOR = "=================="
KIND = re.compile(r"WARNING: ThreadSanitizer: (.*?) \(pid=\d+\)")
# "    #3 Func(args) const ../src/a/B.cpp:35 (zkcl+0x6beb0)"; the path is absolute or
# relative to the build tree, as the compiler saw it.
FRAME = re.compile(r"^\s+#\d+ (?P<func>.*) (?P<file>\S+?):(?P<line>\d+)(?::\d+)? \([^)]*\)$")
# Section heads of stacks that say where something was made, not what raced.
ORIGIN = re.compile(r"created at:|created by .* at:|^\s*Location is ")


def project_file(path, root):
    """`path` as "src/..." when it names a file of the source tree at `root`, else None."""
    if os.path.isabs(path):
        if not path.startswith(root.rstrip("/") + "/"):
            return None
        rel = os.path.relpath(path, root)
    else:
        rel = path
        while rel.startswith("../") or rel.startswith("./"):
            rel = rel.split("/", 1)[1]
    if rel.startswith("src/") and os.path.isfile(os.path.join(root, rel)):
        return rel
    return None


class Report:
    def __init__(self, text, root):
        self.text = text
        m = KIND.search(text)
        self.kind = m.group(1) if m else "unknown"
        self.frames = []  # the first project frame of each stack looked at
        origin = False
        first_in_section = None
        for line in text.splitlines():
            if line.startswith("  ") and not line.startswith("    "):
                if first_in_section:
                    self.frames.append(first_in_section)
                first_in_section = None
                origin = bool(ORIGIN.search(line)) and self.kind != "thread leak"
                continue
            f = FRAME.match(line)
            if not f or origin or first_in_section:
                continue
            rel = project_file(f.group("file"), root)
            if rel:
                first_in_section = "%s %s:%s" % (f.group("func"), rel, f.group("line"))
        if first_in_section:
            self.frames.append(first_in_section)

    @property
    def ours(self):
        return bool(self.frames)

    @property
    def signature(self):
        """The report's kind and the project frames its stacks stop in: one per distinct
        stack pair."""
        return "%s: %s" % (self.kind, " | ".join(self.frames))


def read_reports(prefix, root):
    """Every report in the files PREFIX.*."""
    reports = []
    for path in sorted(glob.glob(glob.escape(prefix) + ".*")):
        with open(path, encoding="utf-8", errors="replace") as f:
            blocks = f.read().split(SEPARATOR)
        reports += [Report(b.strip("\n"), root) for b in blocks if "WARNING: ThreadSanitizer:" in b]
    return reports


def summary(reports):
    """Lines naming how many reports there are, and each distinct one with its count."""
    ours = [r for r in reports if r.ours]
    lines = ["ThreadSanitizer reports: %d naming src/ (%d in all)" % (len(ours), len(reports))]
    counts = {}
    for r in reports:
        key = r.signature if r.ours else "%s (libraries only)" % r.kind
        counts[key] = counts.get(key, 0) + 1
    for key in sorted(counts):
        lines.append("  %3d x %s" % (counts[key], key))
    return lines
