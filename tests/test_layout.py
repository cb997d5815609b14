"""Python started in the repository's root imports the installed package,
not the sources (which lack the built extension modules)."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODE = "import velqo.server, velqo._wire, velqo; print(velqo.__file__)"


def imported_from(cwd):
    done = subprocess.run([sys.executable, "-c", CODE], cwd=cwd, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return os.path.realpath(done.stdout.strip())


def test_the_repository_root_imports_the_installed_package(tmp_path):
    assert imported_from(ROOT) == imported_from(tmp_path)
