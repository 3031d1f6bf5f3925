"""One variable: the fitted :class:`~ostrel.Density`, its scipy.stats surface, and its fit.

Imports only the foundation (and plotting, when a plot is drawn).
"""
