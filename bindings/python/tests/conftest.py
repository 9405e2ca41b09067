import pytest


@pytest.fixture
def three_nodes():
    """cor(1,2) = 0.05, cor(1,3) = 0.8, cor(2,3) = 0.7 (0-based: 0-1, 0-2, 1-2)."""
    import numpy as np

    return np.array([[1.0, 0.05, 0.8], [0.05, 1.0, 0.7], [0.8, 0.7, 1.0]])
