import numpy as np
import pytest

import varkel_ext as vk


@pytest.fixture
def dna_params():
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    return vk.AlignParams(m, "ACGT", 3.0, 1.0, 2.5, 0.5)
