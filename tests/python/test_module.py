import numpy as np

import _ostrel


def test_version():
    assert _ostrel.__version__ == "dev"
