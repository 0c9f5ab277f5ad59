import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import varkel_ext as vk


@pytest.fixture
def dna_params():
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    return vk.AlignParams(m, "ACGT", 3.0, 1.0, 2.5, 0.5)


@pytest.fixture(scope="session")
def huge_pages_preload(tmp_path_factory):
    """A library that, preloaded (LD_PRELOAD), makes a process run as on a host
    that backs its large anonymous mappings with huge pages unasked."""
    if not sys.platform.startswith("linux"):
        pytest.skip("huge pages given unasked are a Linux setting")
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    lib = tmp_path_factory.mktemp("preload") / "huge_pages_preload.so"
    source = Path(__file__).resolve().parent / "native" / "huge_pages_preload.c"
    done = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(lib), str(source), "-ldl"], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return lib
