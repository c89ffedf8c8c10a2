"""Comments and texts in the sources say why in the project's own words.
A pointer to a numbered section of a document outside the tree means
nothing to a reader of the code and goes stale when that document
changes; this check finds such pointers in every source file."""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOLDERS = ["src", "tests", "tools", "bench", "scripts", "ui/src", "ui/tests", "ui/bench"]
SUFFIXES = (".cpp", ".h", ".hpp", ".c", ".ts", ".tsx", ".js", ".mjs", ".py", ".sh", ".txt", ".cmake")
SKIP_FOLDERS = {"node_modules", "dist", "build"}

# A numbered section, the sections as a whole, or the outside document
# itself. Only the capitalised form counts: "the parts of a body" is plain.
REFERENCE = re.compile(
    r"\bParts?\s+\d+\.\d+|\b(?:[Tt]he|[Tt]hese|[Tt]hose|other|diagnostic|its|their)\s+Parts\b"
    r"|\b[Ss]pecification\b|\bper\s+spec\b|\bthe\s+spec\b"
)
# The same words in the plain sense, which may stay.
PLAIN = re.compile(r"\bParts?\s+of\b|\bPart\s+files?\b")


def references(text):
    """The lines of `text` that point at the design documents."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for match in REFERENCE.finditer(line):
            if not PLAIN.match(line, match.start()):
                found.append((number, line.strip()))
                break
    return found


class ReferenceRule(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("// Part file \".scribolant-export-<pid>\" in `folder`", False),
            ("// The help index. Part of the main bundle.", False),
            ("const auto& spec = header.spec;", False),
            ("// the parts of a body that arrived", False),
            ("// The parts of a model call through the server", False),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(bool(references(line)), expected)


class Sources(unittest.TestCase):
    def test_no_source_points_at_the_design_documents(self):
        own = os.path.abspath(__file__)
        offending = []
        for folder in FOLDERS:
            for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
                dirnames[:] = [d for d in dirnames if d not in SKIP_FOLDERS]
                for name in filenames:
                    path = os.path.join(dirpath, name)
                    if not name.endswith(SUFFIXES) or os.path.abspath(path) == own:
                        continue
                    with open(path, encoding="utf-8", errors="replace") as f:
                        for number, line in references(f.read()):
                            offending.append(f"{os.path.relpath(path, ROOT)}:{number}: {line}")
        self.assertEqual(offending, [], "\n" + "\n".join(offending))


if __name__ == "__main__":
    unittest.main()
