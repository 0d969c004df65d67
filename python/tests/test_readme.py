"""The Python page's worked example works as written and saves the program's model."""

import os
import re
import shutil
import subprocess
import sys

from support import SOURCE_DIR, TempDirCase


class Readme(TempDirCase):
    def test_worked_example(self):
        with open(os.path.join(SOURCE_DIR, "docs", "python.md")) as f:
            text = f.read()
        code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
        os.mkdir(self.path("examples"))
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "demo.txt"), self.path("examples"))
        result = subprocess.run([sys.executable, "-c", code], cwd=self.dir,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.path("demo.model")))
        # The saved model is the program's, for the same 250 lines and settings.
        with open(self.path("examples/demo.txt")) as f:
            lines = f.readlines()[:250]
        with open(self.path("head.txt"), "w") as f:
            f.writelines(lines)
        subprocess.run([os.environ.get("CORVAFIT_BIN", "corvafit"), "-c", "2", "-b", "1",
                        "head.txt", "cli.model"], cwd=self.dir, check=True)
        with open(self.path("demo.model"), "rb") as a, open(self.path("cli.model"), "rb") as b:
            self.assertEqual(a.read(), b.read())
