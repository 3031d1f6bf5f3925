"""Several variables as one continuous model: :class:`~ostrel.JointDensity` and its fit.

Imports only the foundation and the univariate layer (and plotting, when a plot is drawn).
"""
