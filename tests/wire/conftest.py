import os
import pathlib
import subprocess
import sys

import pytest


@pytest.fixture(scope="session")
def rsa_keys():
    """Two 1024-bit key pairs as PEM texts: (public, private, other private).
    The other key has the larger modulus, so a ciphertext for the first one
    always fits it and decrypts to garbage rather than failing on size."""
    from Crypto.PublicKey import RSA
    first, second = sorted((RSA.generate(1024), RSA.generate(1024)), key=lambda k: k.n)
    return (first.publickey().export_key().decode(), first.export_key().decode(), second.export_key().decode())


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter that imports the same corvane as
    this one; returns its stdout. `env` adds variables."""
    import corvane
    root = str(pathlib.Path(corvane.__file__).resolve().parent.parent)

    def run(script, env=None, args=()):
        full = dict(os.environ)
        full["PYTHONPATH"] = root + os.pathsep + full.get("PYTHONPATH", "")
        full.update(env or {})
        done = subprocess.run([sys.executable, "-P", "-c", script, *args], env=full, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
