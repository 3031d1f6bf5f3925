"""The joint density on a grid of quantile points: :func:`~ostrel.estimate` and its result.

Imports only the foundation and the univariate layer (and plotting, when a plot is drawn).
"""
