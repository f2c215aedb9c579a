"""scripts/sweep-slurm.sh refuses what it cannot submit before it needs
Slurm: a --shards that is no number of array tasks Slurm takes. The whole
script on a real Slurm is scripts/test-slurm.sh."""

import pathlib
import subprocess
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SCRIPT = ROOT / "scripts" / "sweep-slurm.sh"
EXAMPLE = ROOT / "examples" / "IN_FM.txt"


class ShardCounts(unittest.TestCase):
    def test_a_shard_count_slurm_cannot_take_is_a_usage_error_of_one_line(self):
        cases = {
            # Past what the shell's arithmetic holds, which made --array=0-7766279631452241918.
            "99999999999999999999": "--shards 99999999999999999999: at most 4000001, the largest array Slurm takes",
            "18446744073709551617": "--shards 18446744073709551617: at most 4000001, the largest array Slurm takes",
            "4000002": "--shards 4000002: at most 4000001, the largest array Slurm takes",
            "0": "--shards needs a whole number of at least 1",
            "-3": "--shards needs a whole number of at least 1",
            "1e3": "--shards needs a whole number of at least 1",
        }
        for shards, says in cases.items():
            with self.subTest(shards=shards), tempfile.TemporaryDirectory() as work:
                run = subprocess.run(
                    ["bash", str(SCRIPT), str(EXAMPLE), "--vary", "position_gain=1:2:3", "--shards", shards,
                     "--work-dir", work],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr, f"sweep-slurm: {says} (see --help)\n")
                self.assertEqual(run.stdout, "")
                self.assertEqual(list(pathlib.Path(work).iterdir()), [], "no sweep folder is made")


if __name__ == "__main__":
    unittest.main()
