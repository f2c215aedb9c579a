"""What the plotting helpers' tests share: the real script run in a child
process, and a fresh folder for what it writes."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
TOOLS = HERE.parent.parent / "tools"
FIXTURES = HERE.parent / "fixtures"


def run_tool(script, *arguments):
    return subprocess.run([sys.executable, str(TOOLS / script), *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)


class ToolTest(unittest.TestCase):
    """self.out is an empty folder for the test's files."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = pathlib.Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()
