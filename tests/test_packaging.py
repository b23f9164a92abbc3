"""What a new user gets from the wheel: declared dependency ranges that agree
with the pins CI installs, and a wheel that installs and imports in a fresh
environment with nothing but its own dependency resolution."""
import os
import pathlib
import re
import subprocess
import sys
import tomllib
import venv

from packaging.requirements import Requirement
from packaging.version import Version

from . import test_deliverables

REPO = pathlib.Path(__file__).resolve().parent.parent
# Deliverables whose own imports this checkout can satisfy.
DELIVERABLES = [name for name in test_deliverables.DELIVERABLES
                if all(n in test_deliverables.DELIVERABLES for n in getattr(test_deliverables, "NEEDS", {}).get(name, ()))]


def pins():
    """requirements.txt: name -> pinned version."""
    found = {}
    for line in (REPO / "requirements.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = re.fullmatch(r"([A-Za-z0-9_.\-]+)==(\S+)", line).groups()
            found[name.lower()] = Version(version)
    return found


def test_declared_ranges_hold_the_pins_up_to_the_next_major():
    declared = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["dependencies"]
    ranges = {r.name.lower(): r.specifier for r in map(Requirement, declared)}
    pinned = pins()
    assert set(ranges) == set(pinned)
    for name, version in pinned.items():
        spec = ranges[name]
        assert {(s.operator, s.version) for s in spec} == {(">=", str(version)), ("<", str(version.major + 1))}, name
        assert spec.contains(version), name


def test_wheel_installs_and_imports_in_a_fresh_environment(tmp_path):
    # Slow by nature (a build and a full dependency install): one test, with
    # every step bounded.
    wheels = tmp_path / "wheels"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
                    "-w", str(wheels), str(REPO)], check=True, timeout=1800)
    (wheel,) = wheels.glob("corvane-*.whl")
    env_dir = tmp_path / "fresh"
    venv.create(env_dir, system_site_packages=False, with_pip=True)
    python = env_dir / "bin" / "python"
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheel)], check=True, timeout=1800, env=clean,
                   cwd=tmp_path)
    script = ("import importlib, sys\n"
              "for name in sys.argv[1:]:\n"
              "    module = importlib.import_module(name)\n"
              "    print(name, module.__file__)\n")
    out = subprocess.run([str(python), "-P", "-c", script] + DELIVERABLES, capture_output=True, text=True,
                         timeout=600, env=clean, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    files = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert sorted(files) == DELIVERABLES
    for name, path in files.items():
        assert pathlib.Path(path).is_relative_to(env_dir) and path.endswith(".so"), (name, path)
